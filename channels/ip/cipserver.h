#pragma once

#include "cchannelserver.h"

#include <QList>
#include <QAbstractSocket>
#include <QMutex>

#include <memory>

class CIpThread;
class CTcpServer;

// The IP channel's server: listens on the port of "channelIp.conf" and runs every
// connection, accepted or called, in a CIpThread of its own. Finished threads stay
// in the list and are reused, so a connection id is a thread's place in the list.
//
// Thread: lives in the host's server thread, where the slots, start() and the stop
// run. hasFreeChannel(), isHardwareOn(), canCheckOnline() and stop() may be called
// from the host's thread.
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
    void refuseIncoming(qintptr socketDescriptor, int unidentified);
    int runningThreads() const;
    // Incoming connections whose peer has not named itself yet; server thread only.
    int unidentifiedConnections() const;
    CIpThread* freeThread();
    // Stops every connection thread and waits for them within the time-out; those
    // that outlast it stay with the server until they end.
    void stopThreads();

    std::unique_ptr<CTcpServer> m_tcpServer;
    bool m_stopped = false;
    // The list changes only in the server's thread; the lock lets the host's thread
    // walk it in hasFreeChannel().
    mutable QMutex m_threadsMutex;
    QList<CIpThread*> m_threads;
};
