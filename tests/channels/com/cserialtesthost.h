#pragma once

#include "cabstractchannelsstate.h"
#include "cchanneltesthost.h"
#include "ciptestprotocol.h"

#include <QMap>
#include <QMutex>
#include <QStringList>

// The channels state of a serial test host: every state text each row went through.
// Callable from any thread.
class CSerialTestChannelsState : public CAbstractChannelsState
{
public:
    int addChannel(int type, const QString& name, const QString& stateText) override;
    void removeChannel(int id) override;
    void setChannelState(int id, const QString& stateText) override;
    void addChannelInSpeed(int id, int bytes) override;
    void addChannelOutSpeed(int id, int bytes) override;

    // Every state text of the rows named so (a port), in order, removed rows included.
    QStringList history(const QString& name) const;
    // The latest text of the live row named so; empty when there is none.
    QString state(const QString& name) const;
    QString state(int id) const;
    void clearHistory();

private:
    struct Row
    {
        QString name;
        QStringList states;
        bool removed = false;
    };

    mutable QMutex m_mutex;
    int m_nextId = 1;
    QMap<int, Row> m_rows;
};

// The host of a serial channel plug-in, running the IP channel's test protocol.
class CSerialTestHost : public CChannelTestHost
{
public:
    CSerialTestHost(CChannelPlugin* plugin, const CIpTestProtocolConfig& config);

    CSerialTestChannelsState& channelsState() { return channelsStateAs<CSerialTestChannelsState>(); }
    QString groupState() const { return channelsStateAs<CSerialTestChannelsState>().state(groupId()); }
};
