#pragma once

#include "cpeeraccess.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTimer>

class CSingleApplicationCommand;
class QTcpSocket;

// What the hub knows of one connected interface-program instance.
struct SingleAppInstanceInfo
{
    int index = 0;
    QString user = QStringLiteral("[Unknown]");
    int secrecy = -1;
    QString sid = QStringLiteral("[None]");
    QDateTime time;
    CPeerAccess access;   // the account owning the connection, as the kernel named it at acceptance
    bool greeted = false; // its hello came
    QElapsedTimer since;  // since acceptance
};

// The hub of the single-start protection, in ormixGuard's main thread: every
// interface-program instance connects on 127.0.0.1 ("Ports/singleAppIpcPort"), gets
// an index, says hello and learns of the other instances of its own account; commands
// with a target are relayed, but only between connections of the same account, so that
// no user can close or raise another user's programs, nor learn of them or read their
// texts. Only an account the kernel names, and one that may write some level's tree
// (as the daemons' IPC admits), joins. An instance is listed under the user and level
// of the account the kernel names for its connection, whatever its hello claims. The
// main thread never waits on a peer: connections beyond the caps
// ("Details/ipcMaxConnections", "Details/ipcMaxConnectionsPerUser"), without a known
// account or while descriptors run short (CAcceptGuard) are closed at once, one
// without hello after "Details/singleProtectHelloTimeout" is dropped, and so is one
// that lets MaxPendingOutput bytes pile up unread.
class COrmixSingleAppServer : public QObject
{
    Q_OBJECT

public:
    enum { MaxPendingOutput = 256 * 1024, MaxSidLength = 256 };

    COrmixSingleAppServer();
    ~COrmixSingleAppServer() override;

    quint16 serverPort() const { return m_server.serverPort(); }

public slots:
    // Listens; on failure logs, tries again every second, and returns false.
    bool start();
    // Drops every instance without disconnect handling; the port stays open.
    void stop();

private slots:
    void newConnection();
    void connectionDisconnected();
    void connectionReadyRead();

private:
    Q_DISABLE_COPY(COrmixSingleAppServer)

    void processCommand(QTcpSocket* sender, CSingleApplicationCommand& command);
    void relay(QTcpSocket* sender, const CSingleApplicationCommand& command);
    // Writes without waiting; a peer whose unread output passes the cap is dropped.
    void deliver(QTcpSocket* socket, const CSingleApplicationCommand& command);
    QString admission(QTcpSocket* socket, CPeerAccess* access) const;
    void dropSilentInstances();

    QTcpServer m_server;
    QList<QTcpSocket*> m_connections;
    QMap<QTcpSocket*, SingleAppInstanceInfo*> m_instances;
    int m_nextIndex = 1;
    QTimer m_helloCheck;
    bool m_refusing = false; // the refusal was logged; quiet until one is accepted again
};
