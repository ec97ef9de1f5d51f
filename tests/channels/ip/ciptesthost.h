#pragma once

#include "cabstractchannelsstate.h"
#include "cchanneltesthost.h"
#include "ciptestprotocol.h"

#include <QMap>
#include <QMutex>
#include <QStringList>

// The channels state of an IP test host: it remembers what the server reported.
// Callable from any thread.
class CIpTestChannelsState : public CAbstractChannelsState
{
public:
    int addChannel(int type, const QString& name, const QString& stateText) override;
    void removeChannel(int id) override;
    void setChannelState(int id, const QString& stateText) override;
    void addChannelInSpeed(int id, int bytes) override;
    void addChannelOutSpeed(int id, int bytes) override;

    QString state(int id) const;
    // "name: state" of every line row, in id order.
    QStringList lines() const;
    qint64 bytesIn() const;
    qint64 bytesOut() const;

private:
    mutable QMutex m_mutex;
    int m_nextId = 1;
    QMap<int, QString> m_names;
    QMap<int, QString> m_states;
    qint64 m_bytesIn = 0;
    qint64 m_bytesOut = 0;
};

// The host of the IP channel plug-in, running its test protocol.
class CIpTestHost : public CChannelTestHost
{
public:
    explicit CIpTestHost(const CIpTestProtocolConfig& config);

    CIpTestChannelsState& channelsState() { return channelsStateAs<CIpTestChannelsState>(); }
    QString groupState() const { return channelsStateAs<CIpTestChannelsState>().state(groupId()); }
};
