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

#include <memory>

class CChannelPlugin;
class CChannelServer;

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

class CSerialTestWorkLog : public CAbstractWorkingProtocol
{
public:
    void write(Type type, const QString& source, const QString& text) override;
    // "type|source|text" of every line so far.
    QStringList lines() const;
    bool contains(const QString& line) const { return lines().contains(line); }

private:
    mutable QMutex m_mutex;
    QStringList m_lines;
};

// A host of one channel plug-in, as the transport daemon drives it: a server thread
// that creates the server with the plug-in, gives it the test protocol's factory, the
// channels state and the work log, starts it and runs its loop. The server's signals
// land, in order, in events() on the test's thread as "connected Name 1",
// "notConnected Name", "disconnected Name 1 useful".
class CSerialTestHost : public QObject
{
    Q_OBJECT

public:
    CSerialTestHost(CChannelPlugin* plugin, const CIpTestProtocolConfig& config);
    ~CSerialTestHost() override;

    // Starts the server thread and returns once the server has started.
    void start();
    // Asks the server to stop, as the host does, and waits for its thread.
    bool stop(int timeout = 10000);

    CChannelServer* server() const { return m_server; }
    CSerialTestChannelsState& channelsState() { return m_channelsState; }
    CSerialTestWorkLog& workLog() { return m_workLog; }
    QStringList events() const { return m_events; }
    void clearEvents() { m_events.clear(); }
    QString groupState() const { return m_channelsState.state(m_groupId); }

    // The host's blocking call.
    void connectToAbonent(const QString& name, const QByteArray& abonentsData);
    void disconnectFromAbonent(const QString& name, int connectionId);
    void keepAliveConnection(int connectionId);
    void settingsWasChanged();

private:
    void runServer();

    CChannelPlugin* const m_plugin;
    const CIpTestProtocolConfig m_config;
    CSerialTestChannelsState m_channelsState;
    CSerialTestWorkLog m_workLog;
    QThread m_thread;
    QSemaphore m_started;
    CChannelServer* m_server = nullptr;
    int m_groupId = 0;
    QStringList m_events;
};
