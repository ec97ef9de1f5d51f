#pragma once

#include "cchannelserver.h"

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMutex>

#include <memory>

class CIpThread;
class CTcpServer;
class QTimer;

// The IP channel's server: listens on the port of "channelIp.conf" and runs every
// connection, accepted or called, in a CIpThread of its own. Finished threads stay
// in the list and are reused, so a connection id is a thread's place in the list.
//
// Incoming connections are bounded: "Details/linkNetMaxIncomingConnections" at once,
// of which "Details/linkNetMaxUnidentifiedConnections" whose peer has not introduced
// itself yet. When either is full a new connection takes the place of the oldest
// unidentified one that has sent nothing yet (or else of the oldest unidentified one),
// so that silent connections cannot shut out a peer that speaks at once; only when
// every place holds an introduced peer is the new connection refused. Refusals reach
// the work log once per address and minute.
//
// Thread: lives in the host's server thread, where the slots, start() and the stop
// run. hasFreeChannel(), isHardwareOn(), canCheckOnline() and stop() may be called
// from the host's thread, reportRefusal() from any thread.
class CIpServer : public CChannelServer
{
    Q_OBJECT

public:
    CIpServer();
    ~CIpServer() override;

    bool hasFreeChannel() const override;
    bool isHardwareOn() const override;
    bool canCheckOnline() const override;
    void start() override;
    void stop() override;

    // Logs why a peer at the address was refused or cut off; the work log hears of it
    // once per address and minute.
    void reportRefusal(const QString& address, const QString& text);

public slots:
    void settingsWasChanged() override;
    void connectToAbonent(const QString& abonentName, const QByteArray& abonentsData) override;
    void disconnectFromAbonent(const QString& abonentName, int connectionId) override;
    void keepAliveConnection(int connectionId) override;

private slots:
    void tryListen();
    void inputConnection();
    void internalStop();
    void serverAcceptError(QAbstractSocket::SocketError error);

private:
    Q_DISABLE_COPY(CIpServer)

    void loadSettings();
    void setState(const QString& text);
    void workLog(const QString& text, int type = 0);
    // Makes room for one more incoming connection: false when every place is held by
    // an introduced peer. Server thread only.
    bool makeIncomingRoom();
    CIpThread* evictionCandidate() const;
    void refuseIncoming(qintptr socketDescriptor);
    int runningThreads() const;
    CIpThread* freeThread();
    // Hands the memory of ended connections back to the system, a while after the
    // last one ended.
    void releaseMemorySoon();
    // Stops every connection thread and waits for them within the time-out; those
    // that outlast it stay with the server until they end.
    void stopThreads();

    std::unique_ptr<CTcpServer> m_tcpServer;
    bool m_stopped = false;
    qint64 m_accepted = 0;
    std::unique_ptr<QTimer> m_memoryRelease;
    // When each address last had a refusal written to the work log.
    QMutex m_refusalsMutex;
    QElapsedTimer m_refusalClock;
    QHash<QString, qint64> m_refusalWritten;
    // The list changes only in the server's thread; the lock lets the host's thread
    // walk it in hasFreeChannel().
    mutable QMutex m_threadsMutex;
    QList<CIpThread*> m_threads;
};
