/*
 * Serves one client of the transport daemon's IPC port. Incoming packets first pass the base
 * handshake: version, challenge answer, then hello. Once the client is accepted, each notice is
 * checked and raised as a signal of the server through the shared context. The notification
 * proxy's announcements run in whichever thread emits them and only append frames to a send queue
 * held by shared pointer. The connection's own thread drains that queue on each tick, which a null
 * packet stands for, and sends a keep-alive when the queue stays empty. The client's writable
 * levels, fixed in onStart, become the queue's reader levels and limit which paths the client may
 * name.
 */
#include "ctransportipcserverprotocol.h"

#include "_ctransportipcproxy.h"
#include "ctransportipcpackets.h"
#include "ctransportipcpacketsfactory.h"
#include "ctransportipcsendqueue.h"
#include "ctransportipcserver.h"
#include "ctransportipcservercontext.h"
#include "cloglevelscope.h"
#include "csettings.h"
#include "globaldebug.h"
#include "globalformat.h"
#include "globallevels.h"
#include "globalpaths.h"
#include "messagestore.h"
#include "peeridentity.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

namespace {

// Names this class in every log line and is passed to the base protocol's constructor.
const QString Source = QStringLiteral("CTransportIpcServerProtocol");
// Idle time in milliseconds, measured by m_keepAlive, after which flushQueue writes a StillAlive
// packet.
const int KeepAliveInterval = 2000;

// The default category is AlwaysCategory, so refusal and error lines, which pass none, are always
// logged.
void log(const QString& text, int category = Global::AlwaysCategory, int flags = 0)
{
    Global::debug(Source, text, category, flags);
}

bool isEightDigits(const QString& name)
{
    // Anchored at both ends, so "1234567" and "123456789" both fail. It is compiled once, on first
    // use.
    static const QRegularExpression pattern(QStringLiteral("^[0-9]{8}$"));
    return pattern.match(name).hasMatch();
}

// The level whose data tree holds a path the engine announces (it builds them from
// the level folders); one no level has when none does, so that no client hears it.
int levelOfPath(const QString& path)
{
    // Finds the first level whose absolute data folder, followed by a slash, prefixes the path.
    // The slash keeps a folder "D1" from matching a path under a sibling "D10".
    for (int level = 0; level < Global::SecrecyLevelCount; ++level) {
        if (path.startsWith(Global::levelDataDir(level).absolutePath() + QLatin1Char('/')))
            return level;
    }
    // One past the last level, so Global::hasLevel holds for no reader's levels.
    return Global::SecrecyLevelCount;
}

QString levelsText(int levels)
{
    QStringList names;
    // Lists, in ascending order, the levels for which Global::hasLevel holds. For example, levels
    // 0 and 2 give "0, 2"; an empty set gives the word for none.
    for (int level = 0; level < Global::SecrecyLevelCount; ++level) {
        if (Global::hasLevel(levels, level))
            names.append(QString::number(level));
    }
    return names.isEmpty() ? QStringLiteral("нет") : names.join(QStringLiteral(", "));
}

QString transitText(bool transit)
{
    // Writes the flag as "1" or "0" in the log lines of message announcements.
    return transit ? QStringLiteral("1") : QStringLiteral("0");
}

QString utcText(const QDateTime& time)
{
    // Formats the time in whatever time spec it carries. The callers' log text adds the UTC label.
    return time.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
}

// The announcements of the proxy, each run in the emitting thread: the log line
// first, then the frame under the queue's lock. One about a message carries its level,
// and its line goes to that level's log whatever the emitting thread's.
void enqueue(CTransportIpcSendQueue& queue, const CIpcPacket& packet, int level = CTransportIpcSendQueue::AnyLevel)
{
    // Only DroppedProgress and Closed are logged, and the queue alone decides which outcome
    // applies. After Closed, the connection thread's next tick sees isClosed and stops the
    // connection.
    switch (queue.append(packet.type(), CIpcProtocol::toByteArray(packet), level)) {
    case CTransportIpcSendQueue::DroppedProgress:
        log(QStringLiteral("Клиент не успевает принимать пакеты: отброшены уведомления о прогрессе и скорости"));
        break;
    case CTransportIpcSendQueue::Closed:
        log(QStringLiteral("Очередь пакетов клиента превысила предел (%1 или %2). Соединение будет закрыто.")
                .arg(Global::countOf(queue.frameCap(), QStringLiteral("пакет"), QStringLiteral("пакета"), QStringLiteral("пакетов")),
                     Global::countOf(queue.byteCap(), QStringLiteral("байт"), QStringLiteral("байта"), QStringLiteral("байт"))));
        break;
    case CTransportIpcSendQueue::Queued:
    case CTransportIpcSendQueue::NotAccepted:
    case CTransportIpcSendQueue::Withheld:
        break;
    }
}

void announceAbonentTime(CTransportIpcSendQueue& queue, qint32 type, const QString& name, const QDateTime& time)
{
    // Serves both abonent signals: the type picks the log text and the packet class, and both
    // packets carry the same two fields. No level is given, so the frame goes in as AnyLevel.
    const bool query = type == TransportIpc::AbonentLastQueryType;
    log((query ? QStringLiteral("Отправляем изменение времени последнего опроса абонента '%1' %2 UTC")
               : QStringLiteral("Отправляем изменение времени последнего ответа абонента '%1' %2 UTC"))
            .arg(name, utcText(time)),
        Global::IpcExtraCategory);
    if (query) {
        CPacketAbonentLastQuery packet;
        packet.filteredName = name;
        packet.timeUtc = time;
        enqueue(queue, packet);
    } else {
        CPacketAbonentLastAnswer packet;
        packet.filteredName = name;
        packet.timeUtc = time;
        enqueue(queue, packet);
    }
}

void announceNewMessage(CTransportIpcSendQueue& queue, int dirType, const QString& path)
{
    // The log scope and the frame's level both come from the same path. A path under no level's
    // data tree yields SecrecyLevelCount for both.
    const CLogLevelScope scope(levelOfPath(path));
    log(QStringLiteral("Отправляем пакет нового сообщения. Тип: %1. Путь: %2").arg(dirType).arg(path),
        Global::IpcTransportCategory);
    CPacketNewMessage packet;
    packet.dirType = dirType;
    packet.dirPath = path;
    enqueue(queue, packet, levelOfPath(path));
}

void announceUpdateMessage(CTransportIpcSendQueue& queue, const QString& messageId, bool transit, int level)
{
    // Here the level arrives with the proxy's signal instead of being derived from a path.
    const CLogLevelScope scope(level);
    log(QStringLiteral("Отправляем пакет обновления сообщения. Id сообщения: %1, транзитное: %2")
            .arg(messageId, transitText(transit)),
        Global::IpcTransportCategory);
    CPacketUpdateMessage packet;
    packet.messageId = messageId;
    packet.transit = transit;
    enqueue(queue, packet, level);
}

void announceProgress(CTransportIpcSendQueue& queue, const QString& messageId, const QStringList& names,
                      int progress, bool transit, int level)
{
    const CLogLevelScope scope(level);
    log(QStringLiteral("Отправляем пакет обновления прогресса сообщения. Id сообщения %1, абоненты %2, прогресс %3, "
                       "транзитное: %4")
            .arg(messageId, names.join(QStringLiteral("; ")))
            .arg(progress)
            .arg(transitText(transit)),
        Global::IpcExtraCategory);
    CPacketMessageProgress packet;
    packet.messageId = messageId;
    packet.abonentNames = names;
    packet.progress = progress;
    packet.transit = transit;
    enqueue(queue, packet, level);
}

void announceSpeed(CTransportIpcSendQueue& queue, int sended, int received, int level)
{
    // Speed is announced per level, so each client's queue gets the level this figure belongs to.
    const CLogLevelScope scope(level);
    log(QStringLiteral("Отправляем пакет со скоростью - передача: %1, прием %2").arg(sended).arg(received),
        Global::IpcExtraCategory);
    CPacketSpeed packet;
    packet.sended = sended;
    packet.received = received;
    enqueue(queue, packet, level);
}

void announceNewTask(CTransportIpcSendQueue& queue, const QString& path)
{
    // As for a new message, the task's level comes from its path's data tree.
    const CLogLevelScope scope(levelOfPath(path));
    log(QStringLiteral("Отправляем уведомление о новой задаче '%1'").arg(path), Global::IpcTransportCategory);
    CPacketNewTask packet;
    packet.text = path;
    enqueue(queue, packet, levelOfPath(path));
}

void announceChannelsState(CTransportIpcSendQueue& queue, const QByteArray& data)
{
    // No level scope and no level are given: the state of the channels goes to every client as
    // AnyLevel.
    log(QStringLiteral("Отправляем состояние каналов"), Global::IpcExtraCategory);
    CPacketChannelsState packet;
    packet.data = data;
    enqueue(queue, packet);
}

void announceAutoDeletionRequest(CTransportIpcSendQueue& queue, const QString& messageId, int level)
{
    const CLogLevelScope scope(level);
    log(QStringLiteral("Отправляем запрос на автоматическое удаление сообщения с id '%1'").arg(messageId),
        Global::IpcTransportCategory);
    CPacketAutoDeletionRequest packet;
    packet.text = messageId;
    enqueue(queue, packet, level);
}

int stopNoticeWait()
{
    // Being static, the setting is read only on the first call, so later changes are not seen. For
    // example, a value of 1000 gives int(800.0) = 800 ms.
    static const int value =
        int(CSettings().intValue(QStringLiteral("Details/ipcClientThreadStopTimeout"), 1000, 100, 10000) * 0.8);
    return value;
}

// The daemon is stopping: the client hears it, and the emitting thread waits a
// little for the notice to leave.
void announceStopping(CTransportIpcSendQueue& queue)
{
    log(QStringLiteral("Отправляем уведомление о своем завершении"), Global::IpcTransportCategory);
    // A client still in its handshake hears nothing more: its connection ends with the daemon.
    if (queue.append(TransportIpc::StoppingType, CIpcProtocol::toByteArray(CPacketStopping()))
            == CTransportIpcSendQueue::NotAccepted
        || !queue.isAccepted())
        return;
    // Polls every 30 ms. With an 800 ms limit this is about 27 polls before giving up.
    QElapsedTimer waited;
    waited.start();
    // Tick sets connected and clear resets it. A connection that is already gone therefore ends
    // the wait at once instead of holding the emitting thread for the full time.
    while (!queue.isEmpty() && queue.connected) {
        if (waited.elapsed() >= stopNoticeWait()) {
            log(QStringLiteral("Не удалось отправить уведомление о своем завершении во время"));
            return;
        }
        QThread::msleep(30);
    }
}

} // namespace

// m_queue is created before connectProxy runs in the body, so every lambda copies a valid pointer.
// The connection id is post-incremented, so the first connection gets the counter's initial value.
CTransportIpcServerProtocol::CTransportIpcServerProtocol(std::shared_ptr<CTransportIpcServerContext> context)
    : CIpcServerProtocol(Source, TransportIpc::ProtocolVersion)
    , m_context(std::move(context))
    , m_queue(std::make_shared<CTransportIpcSendQueue>())
    , m_connectionId(m_context->nextConnectionId++)
{
    // Counted once it hears the announcements: a caller that sees the count may rely on it.
    connectProxy();
    ++m_context->connectionCount;
}

// A slot that is running in another thread when the connections go keeps the queue
// alive through its own copy of the pointer, so it never reaches a deleted object.
CTransportIpcServerProtocol::~CTransportIpcServerProtocol()
{
    // Removes exactly the connections stored by connectProxy before clear runs and the count
    // drops, undoing the constructor in reverse order.
    for (const QMetaObject::Connection& connection : qAsConst(m_proxyConnections))
        disconnect(connection);
    clear();
    --m_context->connectionCount;
}

void CTransportIpcServerProtocol::connectProxy()
{
    using namespace TransportIpc;
    // Both the sender and the context object are the proxy, and each connection is direct, so
    // every slot runs in the emitting thread. The connections last until the destructor removes
    // them.
    _CTransportIpcProxy* proxy = _CTransportIpcProxy::instance();
    const std::shared_ptr<CTransportIpcSendQueue> queue = m_queue;
    // Keeps each connection handle, so the destructor removes these and leaves others on the proxy
    // untouched.
    const auto add = [&](auto signal, auto slot) {
        m_proxyConnections.append(connect(proxy, signal, proxy, slot, Qt::DirectConnection));
    };
    // Each lambda captures its own copy of the queue pointer and never captures this, so the
    // announcements touch only the queue.
    add(&_CTransportIpcProxy::abonentLastQueryChanged, [queue](const QString& name, const QDateTime& time) {
        announceAbonentTime(*queue, AbonentLastQueryType, name, time);
    });
    add(&_CTransportIpcProxy::abonentLastAnswerChanged, [queue](const QString& name, const QDateTime& time) {
        announceAbonentTime(*queue, AbonentLastAnswerType, name, time);
    });
    add(&_CTransportIpcProxy::newMessage,
        [queue](int dirType, const QString& path) { announceNewMessage(*queue, dirType, path); });
    add(&_CTransportIpcProxy::updateMessage, [queue](const QString& id, bool transit, int level) {
        announceUpdateMessage(*queue, id, transit, level);
    });
    add(&_CTransportIpcProxy::messageProgress,
        [queue](const QString& id, const QStringList& names, int progress, bool transit, int level) {
            announceProgress(*queue, id, names, progress, transit, level);
        });
    add(&_CTransportIpcProxy::speed,
        [queue](int sended, int received, int level) { announceSpeed(*queue, sended, received, level); });
    add(&_CTransportIpcProxy::newTask, [queue](const QString& path) { announceNewTask(*queue, path); });
    add(&_CTransportIpcProxy::channelsState, [queue](const QByteArray& data) { announceChannelsState(*queue, data); });
    // This slot blocks the emitting thread inside announceStopping for at most stopNoticeWait.
    add(&_CTransportIpcProxy::stopping, [queue]() { announceStopping(*queue); });
    add(&_CTransportIpcProxy::autoDeletionRequest,
        [queue](const QString& id, int level) { announceAutoDeletionRequest(*queue, id, level); });
}

void CTransportIpcServerProtocol::processPacket(CIpcPacket* packet)
{
    // A null packet stands for a periodic tick with nothing received.
    if (!packet) {
        tick();
        return;
    }
    switch (packet->type()) {
    case TransportIpc::VersionType:
        // The handshake packets go to the base class. A false result means the packet came out of
        // order; it is logged, and the connection is not stopped here.
        if (!receiveVersion(static_cast<CPacketTransportVersion*>(packet)->version))
            unexpected(packet->type());
        break;
    case TransportIpc::ProtectResponseType:
        if (!receiveAnswer(static_cast<CPacketTransportProtectResponse*>(packet)->data))
            unexpected(packet->type());
        break;
    case TransportIpc::HelloType: {
        const auto* hello = static_cast<CPacketTransportHello*>(packet);
        if (!receiveHello(hello->clientName, hello->startFolder))
            unexpected(packet->type());
        break;
    }
    default:
        // All other types, unknown ones included, go to onNotice, which refuses any of them before
        // acceptance.
        onNotice(*packet);
        break;
    }
}

std::unique_ptr<CIpcPacketsFactory> CTransportIpcServerProtocol::packetsFactory() const
{
    // Returns a new factory on every call; the caller owns it.
    return std::make_unique<CTransportIpcPacketsFactory>();
}

// The account the kernel named at acceptance decides, once, the levels whose messages
// this client hears of and may tell the daemon about.
void CTransportIpcServerProtocol::onStart()
{
    uint userId = 0;
    // When the peer's user id cannot be read, the levels are 0. Global::hasLevel then fails for
    // every level, so ownEntry refuses every path.
    m_levels = peerUserId(&userId) ? Global::writableLevels(userId, Platform::userGroupIds(userId)) : 0;
    m_queue->setReaderLevels(m_levels);
    // What this connection logs names the client's work: it goes to the highest level's
    // log the client may write, never to a lower one's. The engine's threads, which do
    // the work, log what the client named there too (the notices carry its levels).
    Global::setThreadLogLevel(Global::highestLevel(m_levels));
}

void CTransportIpcServerProtocol::clear()
{
    // The base is cleared first. Resetting the thread log level to -1 unties this thread's later
    // lines from the client's level, and setGone tells the context this id has ended.
    CIpcServerProtocol::clear();
    Global::setThreadLogLevel(-1);
    m_context->setGone(m_connectionId);
    // What was announced while the connection was being set up waits for the hello too;
    // a connection that has run drops what it still holds.
    if (m_hasRun)
        m_queue->reset();
    // After the first clear, every later one counts as the end of a connection that ran.
    m_hasRun = true;
    // This ends any announceStopping wait in an emitting thread.
    m_queue->connected = false;
    m_keepAlive.invalidate();
}

void CTransportIpcServerProtocol::onStop()
{
    log(QStringLiteral("Отключился клиент %1").arg(clientName()));
}

void CTransportIpcServerProtocol::tick()
{
    // The flag is set on every tick, during the handshake too, so announceStopping knows a thread
    // is still draining.
    m_queue->connected = true;
    if (m_queue->isClosed()) {
        log(QStringLiteral("Клиент %1 не принимает пакеты. Разъединение.").arg(clientName()));
        stop();
        return;
    }
    // Before acceptance nothing is flushed; frames stay queued while tickHandshake enforces the
    // hello timeout.
    if (state() == Accepted) {
        flushQueue();
        return;
    }
    tickHandshake(m_context->helloTimeout, QStringLiteral("Клиент не завершил подключение за %1 мс. Разъединение."));
}

void CTransportIpcServerProtocol::flushQueue()
{
    if (!m_queue->isEmpty()) {
        // takeAll empties the queue in one step, so frames appended meanwhile wait for the next
        // tick. All frames go out in a single write, and the queue is told afterwards.
        const QList<QByteArray> frames = m_queue->takeAll();
        log(QStringLiteral("Отправка %1 %2")
                .arg(frames.size())
                .arg(Global::pluralForm(frames.size(), QStringLiteral("пакета"), QStringLiteral("пакетов"), QStringLiteral("пакетов"))),
            Global::IpcExtraCategory);
        QByteArray bytes;
        for (const QByteArray& frame : frames)
            bytes += frame;
        write(bytes);
        m_queue->written();
        return;
    }
    // The timer is restarted only here and in onAccepted, so flushing frames does not postpone the
    // keep-alive. For example, after a StillAlive at t, ticks with an empty queue send nothing at
    // t+1500 but send again at t+2100.
    if (m_keepAlive.elapsed() <= KeepAliveInterval)
        return;
    m_keepAlive.start();
    log(QStringLiteral("Отправка StillAlive пакета"), Global::IpcExtraCategory, Global::NoEcho);
    write(toByteArray(CPacketStillAlive()));
}

QByteArray CTransportIpcServerProtocol::versionFrame() const
{
    CPacketTransportVersion packet;
    packet.version = TransportIpc::ProtocolVersion;
    return toByteArray(packet);
}

QByteArray CTransportIpcServerProtocol::challengeFrame(const QByteArray& challenge) const
{
    CPacketTransportProtectRequest packet;
    packet.data = challenge;
    const QByteArray frame = toByteArray(packet);
    // Clears the packet's copy of the challenge once it is serialized. The returned frame still
    // holds it, since that frame is what gets written.
    wipe(packet.data);
    return frame;
}

void CTransportIpcServerProtocol::onAccepted(const QString& startFolder)
{
    // The keep-alive timer starts here, so the first StillAlive can go after 2000 ms of an empty
    // queue.
    m_keepAlive.start();
    log(QStringLiteral("Подключился клиент %1, %2").arg(clientName(), startFolder));
    log(QStringLiteral("Клиент %1 может писать в уровни секретности: %2").arg(clientName(), levelsText(m_levels)),
        Global::IpcExtraCategory);
    // The queue accepts and the context records the levels before the channel table is requested.
    // The table's answer comes back through the proxy's channelsState announcement into this
    // queue.
    m_queue->accept();
    m_context->setAccepted(m_connectionId, m_levels);
    m_context->requestChannelsTable();
}

void CTransportIpcServerProtocol::onNotice(CIpcPacket& packet)
{
    using namespace TransportIpc;
    using Server = CTransportIpcServer;
    // Notices before acceptance are logged as unexpected and dropped.
    if (state() != Accepted) {
        unexpected(packet.type());
        return;
    }
    // The log line first, then the signal, which reaches the engine queued.
    const auto notice = [this](const QString& text, int category, void (Server::*signal)()) {
        log(text, category);
        m_context->withServer([signal](Server& server) { (server.*signal)(); });
    };
    switch (packet.type()) {
    case AbonentsFileChangedType:
        notice(QStringLiteral("Получено уведомление об изменении списка абонентов"), Global::AlwaysCategory,
               &Server::newAbonentsFile);
        break;
    case SecrecyFileChangedType:
        notice(QStringLiteral("Получено уведомление об изменении настроек секретности"), Global::AlwaysCategory,
               &Server::secrecyFileChanged);
        break;
    case GeneralSettingsChangedType:
        notice(QStringLiteral("Получено уведомление об изменении общих настроек"), Global::IpcTransportCategory,
               &Server::generalSettingsChanged);
        break;
    case ChannelSettingsChangedType:
        notice(QStringLiteral("Получено уведомление об изменении настроек каналов"), Global::AlwaysCategory,
               &Server::channelSettingsChanged);
        break;
    case ChannelEnableSettingsChangedType:
        notice(QStringLiteral("Получено уведомление об изменении настроек рабочих каналов"), Global::AlwaysCategory,
               &Server::channelEnableSettingsChanged);
        break;
    case NotificationType:
        notice(QStringLiteral("Получено уведомление что что-то произошло"), Global::IpcTransportCategory,
               &Server::notification);
        break;
    case StopTransportType:
        notice(QStringLiteral("Получен сигнал остановки транспорта из интерфейса"), Global::AlwaysCategory,
               &Server::stopTransport);
        break;
    case AutoDeletionSettingsChangedType:
        notice(QStringLiteral("Получено уведомление об изменении настроек автоудаления сообщений"),
               Global::IpcTransportCategory, &Server::autoDeleteSettingsChanged);
        break;
    case NewMessageType: {
        const auto& message = static_cast<const CPacketNewMessage&>(packet);
        onNewMessage(message.dirType, message.dirPath);
        break;
    }
    case TransmitInfoChangedType: {
        // The id cannot be checked against a path here, so only the client's levels go with it.
        const QString id = static_cast<const CPacketTransmitInfoChanged&>(packet).text;
        log(QStringLiteral("Получено уведомление об изменении информации о передаче сообщения с id %1").arg(id),
            Global::IpcTransportCategory);
        m_context->withServer([this, &id](Server& server) { emit server.transmitInfoChanged(id, m_levels); });
        break;
    }
    case NewTaskType:
        onNewTask(static_cast<const CPacketNewTask&>(packet).text);
        break;
    case MessageDeletedType: {
        const auto& deleted = static_cast<const CPacketMessageDeleted&>(packet);
        onMessageDeleted(deleted.dirType, deleted.messageId);
        break;
    }
    case AutoDeletionResponseType: {
        const auto& response = static_cast<const CPacketAutoDeletionResponse&>(packet);
        log(QStringLiteral("Получен ответ на запрос автоматического удаления сообщения с id '%1' - %2")
                .arg(response.messageId,
                     response.canDelete ? QStringLiteral("можно удалять") : QStringLiteral("удалять пока нельзя")),
            Global::IpcTransportCategory);
        // The connection id goes with the answer, along with the levels, to tell which client gave
        // it.
        m_context->withServer([this, &response](Server& server) {
            emit server.autoDeletionResponse(m_connectionId, response.messageId, response.canDelete, m_levels);
        });
        break;
    }
    case ChannelsStateRequestType:
        log(QStringLiteral("Получен запрос состояний каналов. Отправляем ответ."), Global::IpcTransportCategory);
        // No reply is written here: the requested table returns through the proxy's channelsState
        // announcement.
        m_context->requestChannelsTable();
        break;
    default:
        // Any other type received after acceptance is logged and ignored.
        unexpected(packet.type());
        break;
    }
}

// Only an output message the client wrote, in a folder of its own directly under the
// output folder of a level the daemon serves, is announced to the engine.
void CTransportIpcServerProtocol::onNewMessage(qint32 dirType, const QString& path)
{
    log(QStringLiteral("Получено уведомление о новом %1 сообщении '%2'")
            .arg(messageDirTypeName(MessageDirType(dirType), 5, false, 0), path),
        Global::IpcTransportCategory);
    // Only MessageDirOutput is accepted; any other directory type is refused with its number
    // logged.
    if (dirType != MessageDirOutput) {
        log(QStringLiteral("Уведомление о новом сообщении отклонено: клиент может сообщать только об исходящих "
                           "сообщениях, а не о сообщениях типа %1")
                .arg(dirType));
        return;
    }
    // ownEntry must yield a folder directly in the level's output folder, named by exactly eight
    // digits. A file there, or a folder named "1234567", is refused.
    const QString folder = ownEntry(path, &Global::outputMessagesDir);
    if (folder.isEmpty() || !QFileInfo(folder).isDir() || !isEightDigits(QFileInfo(folder).fileName())) {
        refuseAnnounced(QStringLiteral("Уведомление о новом сообщении '%1'").arg(path),
                        QStringLiteral("каталогом исходящего сообщения"));
        return;
    }
    // The canonical folder is emitted, not the client's text, so the engine gets the path with
    // every link resolved.
    m_context->withServer([dirType, &folder](CTransportIpcServer& server) { emit server.newMessageFromUi(dirType, folder); });
}

void CTransportIpcServerProtocol::onNewTask(const QString& path)
{
    log(QStringLiteral("Получено уведомление о новой задаче '%1'").arg(path), Global::IpcTransportCategory);
    const QString file = ownEntry(path, &Global::tasksToTransportDir);
    // The entry must be a regular file, directly in the level's tasks folder, whose name ends in
    // ".task".
    if (file.isEmpty() || !QFileInfo(file).isFile() || !file.endsWith(QLatin1String(".task"))) {
        refuseAnnounced(QStringLiteral("Уведомление о новой задаче '%1'").arg(path),
                        QStringLiteral("файлом задачи в каталоге toTransport"));
        return;
    }
    m_context->withServer([&file](CTransportIpcServer& server) { emit server.newTask(file); });
}

void CTransportIpcServerProtocol::onMessageDeleted(qint32 dirType, const QString& messageId)
{
    log(QStringLiteral("Получено уведомление об удалении %1 сообщения с id '%2'")
            .arg(messageDirTypeName(MessageDirType(dirType), 1, false, 0), messageId),
        Global::IpcTransportCategory);
    // The bounds are inclusive; any number outside the MessageDirIncomplete to MessageDirTransit
    // range is refused.
    if (dirType < MessageDirIncomplete || dirType > MessageDirTransit) {
        log(QStringLiteral("Уведомление об удалении сообщения с id '%1' отклонено: неизвестный тип каталога %2")
                .arg(messageId)
                .arg(dirType));
        return;
    }
    // No path is involved, so the levels are passed for the engine to judge.
    m_context->withServer([this, dirType, &messageId](CTransportIpcServer& server) {
        emit server.messageDeleted(dirType, messageId, m_levels);
    });
}

// The path as given names a level the daemon serves and the client's account may write,
// and resolved, every link followed, an entry directly in that level's folder: the
// entry's canonical path, else empty. Nothing below a level the client may not write is
// looked at.
QString CTransportIpcServerProtocol::ownEntry(const QString& path, QDir (*folder)(int)) const
{
    const int level = Global::levelOfPath(path);
    // The level is taken from the unresolved path. A relative path, a level beyond the context's
    // count, or a level the account may not write gives an empty result before the file system is
    // touched.
    if (!QDir::isAbsolutePath(path) || level >= m_context->secrecyLevelCount || !Global::hasLevel(m_levels, level))
        return QString();
    // Empty when the entry does not exist. Otherwise every link is resolved.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    const QString wanted = folder(level).canonicalPath();
    // wanted belongs to the level named by the unresolved path, so a link into another level's
    // folder fails. For example, a level 1 path leading into level 2's output folder has a parent
    // that is not level 1's folder, and an entry one folder deeper fails the same way.
    return !canonical.isEmpty() && !wanted.isEmpty() && QFileInfo(canonical).path() == wanted ? canonical : QString();
}

// One line for every reason, in the client's log: whether a path of a level the client
// may not write exists is no answer it can get.
void CTransportIpcServerProtocol::refuseAnnounced(const QString& notice, const QString& wanted) const
{
    log(QStringLiteral("%1 клиента %2 отклонено: это не является %3 уровня секретности, в который может писать его пользователь")
            .arg(notice, clientName(), wanted));
}

void CTransportIpcServerProtocol::unexpected(qint32 type)
{
    // Only logs the packet. The connection stays open.
    log(QStringLiteral("Получен пакет %1 хотя мы его не ожидаем").arg(type));
}

void CTransportIpcServerProtocol::refuse()
{
    // The Stopping frame is written before stop is called.
    write(toByteArray(CPacketStopping()));
    stop();
}
