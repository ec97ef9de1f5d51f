#pragma once

#include "cipcserverprotocol.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QMetaObject>
#include <QString>

#include <memory>

class CTransportIpcSendQueue;
class CTransportIpcServerContext;
class QDir;

// One client of the transport daemon's IPC server. After the handshake of
// CIpcServerProtocol it turns the client's notices into signals of the server, and
// sends the engine's announcements of the notification proxy, queued by whichever
// thread emits them.
//
// A client hears of, and may name, only messages and tasks of the secrecy levels
// whose data tree its account may write, the account being the one the kernel names
// as the owner of its connection: other announcements are not sent to it, its other
// notices are refused with a log line (those naming a message id carry its levels to
// the engine, which alone knows the message's level).
//
// Thread: made, run and deleted in the connection's own thread; the proxy's
// announcements arrive in the emitting threads and only touch the send queue.
class CTransportIpcServerProtocol : public CIpcServerProtocol
{
    Q_OBJECT

public:
    explicit CTransportIpcServerProtocol(std::shared_ptr<CTransportIpcServerContext> context);
    ~CTransportIpcServerProtocol() override;

protected:
    void processPacket(CIpcPacket* packet) override;
    std::unique_ptr<CIpcPacketsFactory> packetsFactory() const override;
    void onStart() override;
    void clear() override;
    void onStop() override;

    QByteArray versionFrame() const override;
    QByteArray challengeFrame(const QByteArray& challenge) const override;
    // Writes Stopping straight to the socket and ends the connection.
    void refuse() override;
    void onAccepted(const QString& startFolder) override;

private:
    Q_DISABLE_COPY(CTransportIpcServerProtocol)

    void connectProxy();
    void tick();
    void flushQueue();

    void onNotice(CIpcPacket& packet);
    void onNewMessage(qint32 dirType, const QString& path);
    void onNewTask(const QString& path);
    void onMessageDeleted(qint32 dirType, const QString& messageId);
    // Whether the client's account may write the level; a refusal of the notice is logged.
    QString ownEntry(const QString& path, QDir (*folder)(int)) const;
    void refuseAnnounced(const QString& notice, const QString& wanted) const;
    void unexpected(qint32 type);

    std::shared_ptr<CTransportIpcServerContext> m_context;
    std::shared_ptr<CTransportIpcSendQueue> m_queue;
    QList<QMetaObject::Connection> m_proxyConnections;
    QElapsedTimer m_keepAlive;
    const quint64 m_connectionId;
    bool m_hasRun = false; // started once: a later clear ends a connection that ran
    int m_levels = 0; // the levels the client's account may write (Global::writableLevels)
};
