#pragma once

#include "cabstractchannelsstate.h"
#include "cabstractworkingprotocol.h"
#include "ciptestprotocol.h"

#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSemaphore>
#include <QStringList>
#include <QThread>

class CChannelServer;

// The channels state and the work log of a test host: they remember what the server
// reported. Callable from any thread.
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

class CIpTestWorkingProtocol : public CAbstractWorkingProtocol
{
public:
    void write(Type type, const QString& source, const QString& text) override;
    // "type|source|text" of every line so far.
    QStringList lines() const;

private:
    mutable QMutex m_mutex;
    QStringList m_lines;
};

// What a host does with one channel plug-in: a server thread that creates the server,
// gives it a protocol factory, the channels state and the work log, starts it and
// runs its loop; the server's signals land, in order, in events() on the test's
// thread as "connected Name 1", "notConnected Name", "disconnected Name 1 useful".
class CIpTestHost : public QObject
{
    Q_OBJECT

public:
    explicit CIpTestHost(const CIpTestProtocolConfig& config);
    ~CIpTestHost() override;

    // Starts the server thread and returns once the server has started.
    void start();
    // Asks the server to stop, as the host does, and waits for its thread.
    bool stop(int timeout = 5000);
    bool isFinished() const { return m_thread.isFinished(); }

    CChannelServer* server() const { return m_server; }
    CIpTestChannelsState& channelsState() { return m_channelsState; }
    CIpTestWorkingProtocol& workingProtocol() { return m_workingProtocol; }
    QStringList events() const { return m_events; }
    QString groupState() const { return m_channelsState.state(m_groupId); }

    // The host's blocking call.
    void connectToAbonent(const QString& name, const QByteArray& abonentsData);
    void disconnectFromAbonent(const QString& name, int connectionId);
    void keepAliveConnection(int connectionId);
    void settingsWasChanged();

private:
    void runServer();

    const CIpTestProtocolConfig m_config;
    CIpTestChannelsState m_channelsState;
    CIpTestWorkingProtocol m_workingProtocol;
    QThread m_thread;
    QSemaphore m_started;
    CChannelServer* m_server = nullptr;
    int m_groupId = 0;
    QStringList m_events;
};
