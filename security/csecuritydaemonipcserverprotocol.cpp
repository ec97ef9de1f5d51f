/*
 * Serves one connection of the security protocol in its thread. Before acceptance, processPacket
 * feeds version, challenge-answer and hello packets into the handshake of CIpcServerProtocol; once
 * the state is Accepted, it hands request types SetSetting to ExportLogs to onRequest. admit binds
 * the thread to the peer's kernel-named account and log level, and clear and the destructor undo
 * that binding. File, removal and service-control requests run in runCommand under the shared
 * commands turn. A null packet is a tick that enforces the handshake and idle timeouts.
 */
#include "csecuritydaemonipcserverprotocol.h"

#include "cfilerequests.h"
#include "cjournalrequests.h"
#include "clogsarchiverequests.h"
#include "cpacketdaemoncontrol.h"
#include "cpacketexportlogs.h"
#include "cpacketfile.h"
#include "cpacketipcsecurityhello.h"
#include "cpacketipcsecurityversion.h"
#include "cpacketjournalmessagestatus.h"
#include "cpacketjournaloutputmessagestatus.h"
#include "cpacketremovedir.h"
#include "cpacketremovefile.h"
#include "cpacketresult.h"
#include "cpacketsecurityprotectrequest.h"
#include "cpacketsecurityprotectresponse.h"
#include "cpacketsetsetting.h"
#include "cpacketsync.h"
#include "cpeeraccess.h"
#include "cservicerequests.h"
#include "csecuritydaemonpacketsfactory.h"
#include "csecuritydaemonstate.h"
#include "csettings.h"
#include "globaldebug.h"
#include "peeridentity.h"

#include <functional>
#include <mutex>

namespace {

const QString Source = QStringLiteral("CSecurityDaemonIpcServerProtocol");

void log(const QString& text, int category = 0)
{
    CSecurityClient::log(text, category);
}

int handshakeTimeout()
{
    // Read once per process and clamped. Default 10 s, kept between 1 s and 60 s; the idle timeout
    // below likewise defaults to one hour within 10 s and one day.
    static const int value = CSettings().intValue(QStringLiteral("Details/securityDaemonHandshakeTimeout"), 10000, 1000, 60000);
    return value;
}

int idleTimeout()
{
    static const int value = CSettings().intValue(QStringLiteral("Details/securityDaemonIdleTimeout"), 3600000, 10000, 86400000);
    return value;
}

} // namespace

CSecurityDaemonIpcServerProtocol::CSecurityDaemonIpcServerProtocol(std::shared_ptr<Platform::ServiceControl> services,
                                                                   std::shared_ptr<CSecurityDaemonState> state)
    : CIpcServerProtocol(Source, SecurityPacket::ProtocolVersion)
    , m_services(std::move(services))
    , m_state(std::move(state))
{
    // Every connection is handed the one frame budget from the shared state.
    setFrameBudget(m_state->frames);
}

CSecurityDaemonIpcServerProtocol::~CSecurityDaemonIpcServerProtocol()
{
    // Clears the thread-local log binding and log level set in admit, so later lines of this
    // thread are not charged to this client.
    CSecurityClient::unbindThread();
    Global::setThreadLogLevel(-1);
}

std::unique_ptr<CIpcPacketsFactory> CSecurityDaemonIpcServerProtocol::packetsFactory() const
{
    return std::make_unique<CSecurityDaemonPacketsFactory>();
}

void CSecurityDaemonIpcServerProtocol::clear()
{
    CIpcServerProtocol::clear();
    // Drops the admitted account together with the thread's log binding and level, so nothing of
    // the former peer stays on this thread.
    m_client = CSecurityClient();
    CSecurityClient::unbindThread();
    Global::setThreadLogLevel(-1);
}

void CSecurityDaemonIpcServerProtocol::onStop()
{
    log(QStringLiteral("Отключился клиент %1").arg(clientName()), Global::IpcExtraCategory);
}

QByteArray CSecurityDaemonIpcServerProtocol::versionFrame() const
{
    CPacketIpcSecurityVersion packet;
    packet.version = SecurityPacket::ProtocolVersion;
    return toByteArray(packet);
}

QByteArray CSecurityDaemonIpcServerProtocol::challengeFrame(const QByteArray& challenge) const
{
    CPacketSecurityProtectRequest request;
    request.key = challenge;
    const QByteArray frame = toByteArray(request);
    // Only the packet's copy of the challenge is wiped once serialized; the returned frame still
    // carries it.
    wipe(request.key);
    return frame;
}

void CSecurityDaemonIpcServerProtocol::processPacket(CIpcPacket* packet)
{
    // A null packet is the periodic tick, not a frame.
    if (!packet) {
        tick();
        return;
    }
    switch (packet->type()) {
    case SecurityPacket::Version: {
        const qint32 version = static_cast<CPacketIpcSecurityVersion*>(packet)->version;
        // A false result means a version arrived when the handshake expects none.
        if (!receiveVersion(version)) {
            log(QStringLiteral("Получена версия IPC протокола %1 от интерфейса, хотя мы ее не ожидаем").arg(version));
            unexpected(packet->type());
        }
        return;
    }
    case SecurityPacket::ProtectResponse:
        if (!receiveAnswer(static_cast<CPacketSecurityProtectResponse*>(packet)->key))
            unexpected(packet->type());
        return;
    case SecurityPacket::Hello: {
        const auto* hello = static_cast<CPacketIpcSecurityHello*>(packet);
        // A refused hello falls through to the code below and ends the connection.
        if (receiveHello(hello->clientName, hello->launchDir))
            return;
        break;
    }
    default:
        // Requests count only after acceptance and only within the SetSetting to ExportLogs range
        // of types. Each one restarts the idle clock.
        if (state() == Accepted && packet->type() >= SecurityPacket::SetSetting && packet->type() <= SecurityPacket::ExportLogs) {
            m_idle.restart();
            onRequest(packet);
            return;
        }
        break;
    }
    // Only an accepted client's stray type gets this line; in every case unexpected logs again and
    // stops.
    if (state() == Accepted)
        log(QStringLiteral("Получен пакет неизвестного типа %1").arg(packet->type()));
    unexpected(packet->type());
}

// A client that goes quiet for long holds a thread of the daemon; it is let go, as one
// that does not finish the handshake in time from its connection.
void CSecurityDaemonIpcServerProtocol::tick()
{
    if (state() != Accepted) {
        tickHandshake(handshakeTimeout(), QStringLiteral("Клиент не завершил обмен ключами за %1 мс. Разъединение."));
        return;
    }
    const int limit = idleTimeout();
    // With the default limit, a client silent for 3,600,000 ms or more is disconnected at the next
    // tick.
    if (m_idle.elapsed() < limit)
        return;
    log(QStringLiteral("Клиент %1 не присылал запросов %2 мс. Разъединение.").arg(clientName()).arg(limit));
    stop();
}

bool CSecurityDaemonIpcServerProtocol::admit()
{
    uint userId = 0;
    // Without a peer user reported for the connection, the client is not admitted.
    if (!peerUserId(&userId))
        return false;
    // Access is built from the uid and its groups as the system reports them.
    const CPeerAccess access(userId, Platform::userGroupIds(userId));
    log(QStringLiteral("Клиент '%1': пользователь %2, уровень секретности %3").arg(clientName()).arg(userId).arg(access.level()),
        Global::IpcExtraCategory);
    m_client = CSecurityClient(clientName(), access);
    // From here on, what this connection logs names the client's work.
    Global::setThreadLogLevel(access.logLevel());
    // The summary of the client's log level; clientLines clamps that level into 0 to 3.
    m_client.bindThread(m_state->clientLines(access.logLevel()));
    return true;
}

void CSecurityDaemonIpcServerProtocol::onAccepted(const QString& launchFolder)
{
    // The idle clock starts at acceptance, so a client that never sends a request is still let go
    // after the idle timeout.
    m_idle.start();
    log(QStringLiteral("Подключился клиент %1, %2").arg(clientName(), launchFolder), Global::IpcExtraCategory);
}

// A packet out of turn comes from no client of the system: one line, and the
// connection ends before the next packet is looked at.
void CSecurityDaemonIpcServerProtocol::unexpected(int type)
{
    qDebug("CSecurityDaemonIpcServerProtocol: Received unexpected packet %d in state %d", type, int(state()));
    log(QStringLiteral("Пакет типа %1 получен вне очереди в состоянии %2. Разъединение.").arg(type).arg(int(state())));
    stop();
}

void CSecurityDaemonIpcServerProtocol::sendResult(const QString& error)
{
    CPacketResult result;
    result.error = error;
    write(toByteArray(result));
}

void CSecurityDaemonIpcServerProtocol::onRequest(CIpcPacket* packet)
{
    switch (packet->type()) {
    case SecurityPacket::SetSetting:
        // SetSetting gets no result packet; changes wait in the shared settings until a Sync,
        // whose text is returned.
        m_state->settings.setSetting(*static_cast<CPacketSetSetting*>(packet), m_client);
        return;
    case SecurityPacket::Sync:
        sendResult(m_state->settings.sync(*static_cast<CPacketSync*>(packet)));
        return;
    case SecurityPacket::JournalMessageStatus:
        // Journal statuses run outside the commands turn, each through a fresh request object
        // bound to this client.
        sendResult(CJournalRequests(m_client).messageStatus(*static_cast<CPacketJournalMessageStatus*>(packet)));
        return;
    case SecurityPacket::JournalOutputMessageStatus:
        sendResult(CJournalRequests(m_client).outputMessageStatus(*static_cast<CPacketJournalOutputMessageStatus*>(packet)));
        return;
    case SecurityPacket::ExportLogs:
        // Exports are bounded by the shared exports turn rather than the commands turn.
        sendResult(CLogsArchiveRequests(m_client, m_state->exports).exportLogs(*static_cast<CPacketExportLogs*>(packet)));
        return;
    default:
        break;
    }
    QString result;
    {
        // A request still waiting for its turn when the daemon stops is not answered.
        CFairMutex::Turn turn(m_state->commands);
        if (!turn.isHeld())
            return;
        result = runCommand(packet, turn);
    }
    // The result is sent after the turn's scope has ended, so writing to this peer does not hold
    // the turn.
    sendResult(result);
}

QString CSecurityDaemonIpcServerProtocol::runCommand(CIpcPacket* packet, CFairMutex::Turn& turn)
{
    switch (packet->type()) {
    case SecurityPacket::File:
        return CFileRequests(m_client).writeFile(*static_cast<CPacketFile*>(packet));
    case SecurityPacket::RemoveFile:
        return CFileRequests(m_client).removeFile(*static_cast<CPacketRemoveFile*>(packet));
    case SecurityPacket::RemoveDir: {
        // A long removal lets the requests waiting meanwhile go first at every entry, and
        // ends when the connection is told to stop.
        const std::function<bool()> goOn = [this, &turn] { return !stopRequested() && turn.letWaitingGoFirst(); };
        // A false goOn, on a stop request or when letWaitingGoFirst returns false, ends the
        // removal.
        return CFileRequests(m_client).removeDir(*static_cast<CPacketRemoveDir*>(packet), goOn);
    }
    case SecurityPacket::DaemonControl:
        // Service control goes through CServiceRequests, which allows only its listed services.
        return m_services.control(*static_cast<CPacketDaemonControl*>(packet));
    default:
        // Any other type yields an empty error text in the result packet.
        return QString();
    }
}
