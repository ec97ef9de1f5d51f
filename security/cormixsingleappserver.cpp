/*
 * Runs the local hub that every interface-program instance connects to. newConnection admits each
 * socket through admission, gives it the next index from 1 upward and a SingleAppInstanceInfo, and
 * sends it Version. m_connections and m_instances hold the same sockets, and
 * connectionDisconnected removes a socket from both. Each incoming frame is stamped with its
 * sender's index. Frames with target 0 are for the hub itself: a Version check, or a hello that
 * registers the instance and is answered with the account's other instances. Any other target is
 * relayed, and m_helloCheck drops connections that stay silent.
 */
#include "cormixsingleappserver.h"

#include "cacceptguard.h"
#include "cipcdaemonidentity.h"
#include "cloglevelscope.h"
#include "csacommandhello.h"
#include "csacommandotherinstance.h"
#include "csacommandversion.h"
#include "cpeeraccess.h"
#include "cpeerlogsummary.h"
#include "csettings.h"
#include "global.h"
#include "peeridentity.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

namespace {

const QString Source = QStringLiteral("COrmixSingleAppServer");
// Period of the silence check, so a peer without hello is dropped between the timeout and 250 ms
// after it.
const int HelloCheckInterval = 250;

void log(const QString& text, int category = 3)
{
    Global::debug(Source, text, category);
}

} // namespace

COrmixSingleAppServer::COrmixSingleAppServer()
{
    connect(&m_server, &QTcpServer::newConnection, this, &COrmixSingleAppServer::newConnection);
    new CAcceptGuard(&m_server, Source);
    m_helloCheck.setInterval(HelloCheckInterval);
    connect(&m_helloCheck, &QTimer::timeout, this, &COrmixSingleAppServer::dropSilentInstances);
}

COrmixSingleAppServer::~COrmixSingleAppServer()
{
    stop();
}

bool COrmixSingleAppServer::start()
{
    // An already listening server counts as started; while listen fails, a retry runs every
    // second, and the return value of the retried calls goes unused.
    if (m_server.isListening() || m_server.listen(QHostAddress::LocalHost, quint16(CSingleApplicationCommand::port()))) {
        m_helloCheck.start();
        return true;
    }
    log(QStringLiteral("Не удалось запустить локальный сервер на порту '%1' для защиты от повторного запуска. %2")
            .arg(CSingleApplicationCommand::port())
            .arg(m_server.errorString()),
        0);
    QTimer::singleShot(1000, this, &COrmixSingleAppServer::start);
    return false;
}

// One time limit for all connections together, so that peers that do not read
// cannot hold the stop for long.
void COrmixSingleAppServer::stop()
{
    // Worked case: if the first socket uses up the whole maxWriteTime budget, left is zero or less
    // for every later socket, and each is dropped without waiting.
    QElapsedTimer clock;
    clock.start();
    for (QTcpSocket* socket : qAsConst(m_connections)) {
        socket->flush();
        const qint64 left = CSingleApplicationCommand::maxWriteTime() - clock.elapsed();
        if (left > 0 && socket->bytesToWrite() > 0)
            socket->waitForBytesWritten(int(left));
        // Without blocking, deleting a connected socket would reach connectionDisconnected, which
        // edits m_connections during this loop and deletes the info a second time.
        socket->blockSignals(true);
        delete m_instances.take(socket);
        delete socket;
    }
    m_connections.clear();
    // Also frees any info whose socket was no longer in m_connections.
    qDeleteAll(m_instances);
    m_instances.clear();
}

void COrmixSingleAppServer::newConnection()
{
    // Takes every pending connection, since a single newConnection signal may stand for several.
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        CPeerAccess access;
        const QString refusal = admission(socket, &access);
        if (!refusal.isEmpty()) {
            // Only the first refusal in a run is logged; the next accepted connection clears the
            // flag.
            if (!m_refusing)
                log(refusal, 0);
            m_refusing = true;
            socket->abort();
            delete socket;
            continue;
        }
        m_refusing = false;
        log(QStringLiteral("Входящее подключение - index %1").arg(m_nextIndex));
        // Caps the read buffer at two maximal frames, so a peer cannot make the hub buffer an
        // unbounded amount.
        socket->setReadBufferSize(2 * (CSingleApplicationCommand::MaxFrameSize + 4));
        connect(socket, &QTcpSocket::readyRead, this, &COrmixSingleAppServer::connectionReadyRead);
        connect(socket, &QTcpSocket::disconnected, this, &COrmixSingleAppServer::connectionDisconnected);
        m_connections.append(socket);
        auto* info = new SingleAppInstanceInfo;
        // Indices start at 1 and only grow: 0 is the hub, and relay treats negative targets as
        // broadcasts, so no peer can hold one of those values.
        info->index = m_nextIndex++;
        info->access = access;
        info->since.start();
        m_instances.insert(socket, info);
        CSACommandVersion version;
        version.version = CSingleApplicationCommand::ProtocolVersion;
        version.source = 0;
        version.target = info->index;
        deliver(socket, version);
    }
}

// Empty when the connection may join, with its account; else why not. The account is
// the kernel's, and one that may write no level is served no more than by the daemons'
// IPC.
QString COrmixSingleAppServer::admission(QTcpSocket* socket, CPeerAccess* access) const
{
    // The settings are read again for every connection, and the cheap count checks run before the
    // calls into the kernel.
    CSettings settings;
    const int total = settings.ipcMaxConnections();
    const int perUser = settings.ipcMaxConnectionsPerUser();
    // For example, with a total of 10 and 10 connections open, the 11th is refused.
    if (m_connections.size() >= total)
        return QStringLiteral("Достигнуто предельное число подключений %1; новые подключения закрываются").arg(total);
    if (!CAcceptGuard::descriptorsLeft())
        return QStringLiteral("Осталось меньше %1 свободных дескрипторов файлов; новые подключения закрываются")
            .arg(CAcceptGuard::DescriptorReserve);
    uint userId = 0;
    // A connection whose owner the kernel cannot name never joins.
    if (!Platform::tcpPeerOwner(socket->socketDescriptor(), &userId))
        return QStringLiteral("Не удалось определить пользователя подключения; такие подключения закрываются");
    const QVector<uint> groupIds = Platform::userGroupIds(userId);
    if (!CIpcDaemonIdentity::mayUseDaemons(userId, Global::writableLevels(userId, groupIds)))
        return QStringLiteral("Пользователь %1 не может писать ни в один уровень секретности; его подключения закрываются")
            .arg(userId);
    // Counts instances of the same account; for example, with perUser 3 and three already
    // connected, the fourth is refused.
    int sameUser = 0;
    for (const SingleAppInstanceInfo* info : m_instances)
        sameUser += info->access.userId() == userId ? 1 : 0;
    if (sameUser >= perUser)
        return QStringLiteral("Достигнуто предельное число подключений пользователя %1: %2; новые подключения закрываются")
            .arg(userId)
            .arg(perUser);
    *access = CPeerAccess(userId, groupIds);
    return QString();
}

void COrmixSingleAppServer::dropSilentInstances()
{
    // The timeout is read on every tick, so a changed setting applies to connections already open.
    const int limit = CSettings().singleProtectHelloTimeout();
    // A copy, because an abort can emit disconnected and connectionDisconnected removes the socket
    // from m_connections during the loop.
    const QList<QTcpSocket*> connections = m_connections;
    for (QTcpSocket* socket : connections) {
        const SingleAppInstanceInfo* info = m_instances.value(socket);
        // Greeted peers and peers younger than the limit are left alone.
        if (!info || info->greeted || info->since.elapsed() < limit)
            continue;
        log(QStringLiteral("Подключение index %1 не прислало hello за %2 мс. Разъединение.").arg(info->index).arg(limit), 0);
        socket->abort();
    }
}

void COrmixSingleAppServer::deliver(QTcpSocket* socket, const CSingleApplicationCommand& command)
{
    // Frames for a socket that is no longer connected are dropped without notice.
    if (socket->state() != QAbstractSocket::ConnectedState)
        return;
    socket->write(command.toFrame());
    // The frame is written before the check, so the queue may pass 256 KiB by one frame before the
    // peer is aborted.
    if (socket->bytesToWrite() <= MaxPendingOutput)
        return;
    const SingleAppInstanceInfo* info = m_instances.value(socket);
    log(QStringLiteral("Подключение index %1 не читает команды. Разъединение.").arg(info ? info->index : -3), 0);
    socket->abort();
}

void COrmixSingleAppServer::connectionDisconnected()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (!socket)
        return;
    m_connections.removeAll(socket);
    SingleAppInstanceInfo* info = m_instances.take(socket);
    log(QStringLiteral("Отключился сокет - index %1").arg(info ? info->index : -3));
    delete info;
    // Deferred, because this slot runs inside the socket's own signal.
    socket->deleteLater();
}

void COrmixSingleAppServer::connectionReadyRead()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (!socket)
        return;
    for (;;) {
        std::unique_ptr<CSingleApplicationCommand> command;
        const CSingleApplicationCommand::ReadResult result = CSingleApplicationCommand::receive(socket, &command);
        if (result == CSingleApplicationCommand::Nothing)
            return;
        // The link is closed gracefully; the disconnected signal that follows removes the socket
        // from both containers.
        if (result == CSingleApplicationCommand::BadFrame) {
            log(QStringLiteral("Недопустимая длина команды от подключения index %1. Разъединение.")
                    .arg(m_instances.contains(socket) ? m_instances.value(socket)->index : -3),
                0);
            socket->disconnectFromHost();
            return;
        }
        if (!command)
            continue;
        // The sender's real index replaces whatever source the peer wrote, so a relayed command
        // cannot claim another sender.
        if (SingleAppInstanceInfo* info = m_instances.value(socket))
            command->source = info->index;
        processCommand(socket, *command);
        // Once processing has removed the socket from m_connections, its buffer is no longer read.
        if (!m_connections.contains(socket))
            return;
    }
}

void COrmixSingleAppServer::processCommand(QTcpSocket* sender, CSingleApplicationCommand& command)
{
    // Any nonzero target, including a negative broadcast, is relayed and never handled by the hub.
    if (command.target != 0) {
        relay(sender, command);
        return;
    }
    if (command.type() == CSingleApplicationCommand::Version) {
        if (!CSingleApplicationCommand::acceptsVersion(static_cast<CSACommandVersion&>(command).version, Source))
            sender->disconnectFromHost();
        return;
    }
    if (command.type() != CSingleApplicationCommand::Hello)
        return;
    SingleAppInstanceInfo* own = m_instances.value(sender);
    if (!own)
        return;
    // The user and level are the account's, not what the hello claims; what it says
    // is logged where only its level and those above read.
    const auto& hello = static_cast<CSACommandHello&>(command);
    // Marking the instance greeted exempts it from dropSilentInstances.
    own->greeted = true;
    own->user = Platform::userNameOf(own->access.userId());
    own->secrecy = own->access.level();
    // A peer's sid is kept to at most 256 characters.
    own->sid = hello.sid.left(MaxSidLength);
    own->time = hello.time;
    const CLogLevelScope scope(own->access.logLevel());
    log(QStringLiteral("Получена hello команда от пользователя '%1', секретность '%2', sid '%3', UTC время запуска '%4'")
            .arg(own->user)
            .arg(own->secrecy)
            .arg(CPeerLogSummary::peerText(own->sid), own->time.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz"))));
    // Only the account's own instances: another account's programs, their start and
    // their texts are none of its business.
    CSACommandOtherInstance others;
    // Instances of this account that have not yet sent hello are listed with their defaults: user
    // "[Unknown]", secrecy -1 and sid "[None]".
    for (auto entry = m_instances.cbegin(); entry != m_instances.cend(); ++entry) {
        if (entry.key() == sender || entry.value()->access.userId() != own->access.userId())
            continue;
        auto element = std::make_shared<CSACommandHello>();
        element->user = entry.value()->user;
        element->sid = entry.value()->sid;
        element->secrecy = entry.value()->secrecy;
        element->time = entry.value()->time;
        others.instances.append(element);
    }
    log(QStringLiteral("Отправка сведений о других %1 шт. экземплярах приложения").arg(others.instances.size()));
    // Only the newcomer is told; the account's earlier instances do not learn of it here.
    deliver(sender, others);
}

// Only to connections of the sender's own account.
void COrmixSingleAppServer::relay(QTcpSocket* sender, const CSingleApplicationCommand& command)
{
    // A socket without an info is unknown to the hub, so nothing is relayed for it.
    const SingleAppInstanceInfo* from = m_instances.value(sender);
    if (!from)
        return;
    // A copy: a peer dropped on the way leaves the list.
    const QList<QTcpSocket*> connections = m_connections;
    for (QTcpSocket* socket : connections) {
        const SingleAppInstanceInfo* to = m_instances.value(socket);
        if (socket == sender || !to || to->access.userId() != from->access.userId())
            continue;
        // A negative target reaches every other connection of the account; a positive one reaches
        // only that index. For example, target 5 is delivered only when index 5 belongs to the
        // same account.
        if (command.target < 0 || command.target == to->index)
            deliver(socket, command);
    }
}
