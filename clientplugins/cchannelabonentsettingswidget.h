#pragma once

#include <QByteArray>
#include <QString>
#include <QWidget>

// The editor of one abonent's settings for a channel type; the settings travel as an
// opaque blob that the client program keeps with the abonent.
class CChannelAbonentSettingsWidget : public QWidget
{
    Q_OBJECT

public:
    explicit CChannelAbonentSettingsWidget(QWidget* parent = nullptr);

    virtual QByteArray saveData() const = 0;
    // The blob parser's error text, empty on success; on an error the form stays as it was.
    virtual QString loadData(const QByteArray& data) = 0;
    // Empty when the form may be applied, else the text to show.
    virtual QString canApply();
    virtual QString prettySettings() const = 0;
    virtual void setDisplayExtendedSettings(bool on);
};
