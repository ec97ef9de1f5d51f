#pragma once

#include "cchannelserver.h"

#include <QAbstractSocket>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>

#include <memory>

class CIpThread;
class CPeerLogSummary;
class _CIncomingPlaces;

// An accepted connection waiting for a place; it counts as an unidentified one of its
// address.
struct _CWaitingConnection
{
    qintptr socketDescriptor = 0;
    QString address;
    qint64 acceptedAt = 0;
};
class CTcpServer;
class QTimer;

// The IP channel's server: listens on the port of "channelIp.conf" and runs every
// connection, accepted or called, in a CIpThread of its own. Finished threads stay
// in the list and are reused, so a connection id is a thread's place in the list.
//
// Incoming connections are bounded: "Details/linkNetMaxIncomingConnections" at once,
// of which "Details/linkNetMaxUnidentifiedConnections" whose peer has not given a
// valid visiting card yet, and of those "Details/linkNetMaxUnidentifiedPerAddress"
// from one address. A connection holds its place until its thread has ended, so the
// threads are bounded by the places. A new connection that finds no place ends the
// oldest unidentified connection of its own address when that address holds its
// share, else the oldest unidentified one of the address that holds the most
// unidentified places (and more than the newcomer's), silent ones of that address
// first, and waits for that place; only when there is none to end is it refused. Bytes count for nothing: a peer is identified by its card alone. Of the
// unidentified connections, those from addresses where a peer has identified itself
// before are ended last, and the only one of such an address is never ended for a
// newcomer from another: hosts that rotate their addresses then do not crowd out an
// abonent that calls while it introduces itself. When identified abonents hold every
// place, a newcomer from the address of an abonent without one takes the place of the
// one whose frame began last to wait for room in memory.
// Refusals reach the debug log a few times and the work log once per address and
// minute, then are counted (CPeerLogSummary).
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

    // Logs why a peer at the address was refused or cut off: in full a few times per
    // address and minute, then counted.
    void reportRefusal(const QString& address, const QString& text);
    // A peer at the address has identified itself with a valid card.
    void noteIdentified(const QString& address);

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
    // Starts the accepted connection in a place, or makes one for it to wait for, or
    // refuses it. Server thread only, as every member that touches the places.
    void admitIncoming(qintptr socketDescriptor, const QString& address);
    // Starts the waiting connections that have found their places.
    void startWaiting();
    void startIncoming(const _CWaitingConnection& connection);
    CIpThread* evictionCandidate(const _CIncomingPlaces& places, const QString& address) const;
    CIpThread* waitingAbonent(const QString& address) const;
    bool hasIdentified(const QString& address) const;
    void refuseIncoming(qintptr socketDescriptor, const QString& address);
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
    std::unique_ptr<CPeerLogSummary> m_debugRefusals;
    std::unique_ptr<CPeerLogSummary> m_workLogRefusals;
    std::unique_ptr<QTimer> m_summaryFlush;
    // Accepted connections waiting for the places of connections being ended.
    QList<_CWaitingConnection> m_waiting;
    // Where peers identified themselves, with the order of the last time; the oldest
    // goes beyond MaxIdentifiedAddresses.
    mutable QMutex m_identifiedMutex;
    QHash<QString, qint64> m_identified;
    qint64 m_identifications = 0;
    // The list changes only in the server's thread; the lock lets the host's thread
    // walk it in hasFreeChannel().
    mutable QMutex m_threadsMutex;
    QList<CIpThread*> m_threads;
};
