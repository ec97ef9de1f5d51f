#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class CAbstractChannelsState;
class CAbstractProtocolFactory;
class CAbstractWorkingProtocol;
class QThread;
class QTimer;

// A channel plug-in's server: the ports, lines or listening socket of one channel
// type, with the connections running over them.
//
// Thread: the server lives in a host thread of its own (the host calls
// CChannelPlugin::createServer there, then start(), then runs the event loop, and
// deletes the server there once finished() has ended the loop). The host calls
// hasFreeChannel(), isHardwareOn(), canCheckOnline() and stop() directly from the
// daemon's main thread, so these four must be safe against the server thread. Every
// slot is entered in the server thread through a queued call. The host receives
// connected, notConnected and disconnected through queued connections in its main
// thread; finished() quits the server thread's loop directly.
//
// For every connection, incoming or outgoing, the server makes a CChannel, obtains a
// protocol from protocolFactory() in the thread that will run it, sets its channel
// name (and, for an outgoing call, the called abonent's name), connects the
// protocol's finished() to the end of that thread's loop, starts it and runs the
// loop; the protocol then does all reading and writing. Each line or connection has
// a row in channelsState() under channelStateId()'s type while it exists.
//
// A line or connection thread uses the server to its end (its factory, state, work
// log and signals), so a server never lets go of a thread that still runs: threads
// that outlast the stop time-out stay with it, and its stop ends with finished() only
// once the last of them has ended.
class CChannelServer : public QObject
{
    Q_OBJECT

signals:
    // The protocol of a connection learnt its peer's name; connectionId is the
    // server's own small positive number of that connection.
    void connected(const QString& abonentName, int connectionId);
    // An outgoing call failed before a protocol ran.
    void notConnected(const QString& abonentName);
    // A connection's protocol has ended: the learnt name, else the called one; no
    // signal when neither is known.
    void disconnected(const QString& abonentName, int connectionId, bool wasUseful);
    // The stop is complete.
    void finished();

public:
    ~CChannelServer() override;

    int channelType() const { return m_channelType; }

    // Set by the host before start().
    int channelStateId() const { return m_channelStateId; }
    void setChannelStateId(int id) { m_channelStateId = id; }
    CAbstractProtocolFactory* protocolFactory() const { return m_protocolFactory.get(); }
    void setProtocolFactory(CAbstractProtocolFactory* factory); // takes ownership
    CAbstractChannelsState* channelsState() const { return m_channelsState; }
    void setChannelsState(CAbstractChannelsState* state) { m_channelsState = state; }
    CAbstractWorkingProtocol* workingProtocol() const { return m_workingProtocol; }
    void setWorkingProtocol(CAbstractWorkingProtocol* log) { m_workingProtocol = log; }

    // Whether an outgoing call could be placed now. Main thread.
    virtual bool hasFreeChannel() const = 0;
    // Whether the equipment is ready (a port and its modem or line up, a socket
    // listening). Main thread.
    virtual bool isHardwareOn() const = 0;
    // Whether a successful call also proves the abonent reachable in general. Main
    // thread; the host keeps the answer until the channel settings change.
    virtual bool canCheckOnline() const = 0;
    // Begins work with the plug-in's channel settings file. Server thread, before its
    // event loop runs, once per run of the thread.
    virtual void start();
    // Begins shutting down and, when all is down, emits finished(). Main thread, so
    // it typically queues the real work into the server thread. The default does
    // nothing: the host then leaves the thread running after its time-out and waits
    // for it when the daemon ends.
    virtual void stop();

public slots:
    // Rereads the plug-in's channel settings and applies them.
    virtual void settingsWasChanged();
    // Starts a call of the abonent with its settings blob for this channel type (a
    // record of the plug-in, passed through unread by the host) and returns without
    // waiting for the outcome: the caller blocks until this slot returns.
    virtual void connectToAbonent(const QString& abonentName, const QByteArray& abonentsData) = 0;
    // Ends the given connection of the abonent; id -1 means the connection whose
    // called abonent has that name.
    virtual void disconnectFromAbonent(const QString& abonentName, int connectionId) = 0;
    // Keeps the connection open after its exchange (sets keepConnection on its
    // protocol).
    virtual void keepAliveConnection(int connectionId) = 0;

protected:
    explicit CChannelServer(int channelType, QObject* parent = nullptr);

    // "Details/transportServerThreadStopTimeout", read once per process.
    static int stopTimeout();
    // Takes threads that were told to stop: waits until they have ended, at most nine
    // tenths of stopTimeout(), and deletes those that did. The others have their event
    // loops ended and stay with the server until they end. False when some are left.
    // Server thread only.
    bool endThreads(const QList<QThread*>& threads);
    // Runs done now, or in the server thread once the last thread left running by
    // endThreads() has ended.
    void whenThreadsEnded(const std::function<void()>& done);

private:
    Q_DISABLE_COPY(CChannelServer)

    void reapLateThreads();

    const int m_channelType;
    int m_channelStateId = 0;
    std::unique_ptr<CAbstractProtocolFactory> m_protocolFactory;
    CAbstractChannelsState* m_channelsState = nullptr;
    CAbstractWorkingProtocol* m_workingProtocol = nullptr;
    QList<QThread*> m_lateThreads; // owned
    std::unique_ptr<QTimer> m_reaper;
    std::function<void()> m_whenThreadsEnded;
};
