#pragma once

#include <QByteArray>
#include <QString>

class CChannelAbonentSettingsWidget;
class CChannelSettingsWidget;

// What a settings panel library offers the operator's client program for one channel
// type (IP 1, COM 2, dedicated line 3). The object carries no state: any number of
// editors may be made from it, and they keep no pointer to it. GUI thread only.
class CChannelSettingsPlugin
{
public:
    virtual ~CChannelSettingsPlugin() = default;

    virtual int type() = 0;
    virtual QString name() = 0;
    // New editors without a parent; the caller owns them.
    virtual CChannelAbonentSettingsWidget* createAbonentSettingsWidget() = 0;
    virtual CChannelSettingsWidget* createChannelSettingsWidget() = 0;
    // Whether two abonent blobs of this channel type reach the same remote end.
    virtual bool isSameAbonent(const QByteArray& first, const QByteArray& second) = 0;
    virtual bool canPing() { return false; }
    virtual void ping(const QByteArray& abonentSettings) { Q_UNUSED(abonentSettings) }
};
