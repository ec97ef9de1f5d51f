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
#include "cservicerequests.h"
#include "csecuritydaemonpacketsfactory.h"
#include "csettings.h"
#include "csettingsrequests.h"
#include "globaldebug.h"
#include "globalpaths.h"
#include "peeridentity.h"

#include <QFileInfo>
#include <QMutex>
#include <QRandomGenerator>


namespace {

const QString Source = QStringLiteral("CSecurityDaemonIpcServerProtocol");
const int ChallengeSize = 64;
// Requests 5 to 10 of all connections, one at a time.
QMutex commandsMutex;

void log(const QString& text, int category = 0)
{
    CSecurityClient::log(text, category);
}

int handshakeTimeout()
{
    static const int value = CSettings().intValue(QStringLiteral("Details/securityDaemonHandshakeTimeout"), 10000, 1000, 60000);
    return value;
}

int idleTimeout()
{
    static const int value = CSettings().intValue(QStringLiteral("Details/securityDaemonIdleTimeout"), 3600000, 10000, 86400000);
    return value;
}

void wipe(QByteArray& bytes)
{
    bytes.fill('\0');
    bytes.clear();
}

bool sameBytes(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size())
        return false;
    char difference = 0;
    for (int i = 0; i < a.size(); ++i)
        difference = char(difference | (a.at(i) ^ b.at(i)));
    return difference == 0;
}

bool isJournalRequest(int type)
{
    return type == SecurityPacket::JournalMessageStatus || type == SecurityPacket::JournalOutputMessageStatus;
}

} // namespace

CSecurityDaemonIpcServerProtocol::CSecurityDaemonIpcServerProtocol(std::shared_ptr<Platform::ServiceControl> services)
    : m_services(std::move(services))
{
    m_clock.start();
}

CSecurityDaemonIpcServerProtocol::~CSecurityDaemonIpcServerProtocol()
{
    m_clientName.clear();
    wipe(m_primaryKey);
    Global::setThreadLogLevel(-1);
}

std::unique_ptr<CIpcPacketsFactory> CSecurityDaemonIpcServerProtocol::packetsFactory() const
{
    return std::make_unique<CSecurityDaemonPacketsFactory>();
}

void CSecurityDaemonIpcServerProtocol::clear()
{
    m_state = StateConnected;
    m_clientName.clear();
    m_client = CSecurityClient();
    m_clock.restart();
    Global::setThreadLogLevel(-1);
}

void CSecurityDaemonIpcServerProtocol::onStop()
{
    log(QStringLiteral("Отключился клиент %1").arg(m_clientName), Global::IpcExtraCategory);
}

void CSecurityDaemonIpcServerProtocol::processPacket(CIpcPacket* packet)
{
    if (!packet) {
        tick();
        return;
    }
    switch (packet->type()) {
    case SecurityPacket::Version:
        onVersion(static_cast<CPacketIpcSecurityVersion*>(packet)->version);
        return;
    case SecurityPacket::ProtectResponse:
        onProtectResponse(static_cast<CPacketSecurityProtectResponse*>(packet));
        return;
    case SecurityPacket::Hello:
        if (m_state == StateKeysExchanged) {
            onHello(static_cast<CPacketIpcSecurityHello*>(packet));
            return;
        }
        break;
    default:
        if (m_state == StateReady && packet->type() >= SecurityPacket::SetSetting
            && packet->type() <= SecurityPacket::ExportLogs) {
            m_clock.restart();
            onRequest(packet);
            return;
        }
        break;
    }
    if (m_state == StateReady)
        log(QStringLiteral("Получен пакет неизвестного типа %1").arg(packet->type()));
    unexpected(packet->type());
}

// A client that does not finish the handshake in time from its connection, whatever
// it sends meanwhile, or that goes quiet for long, holds a thread of the daemon; both
// are let go.
void CSecurityDaemonIpcServerProtocol::tick()
{
    if (m_state == StateConnected) {
        sendVersion();
        return;
    }
    const bool handshaking = m_state != StateReady;
    const int limit = handshaking ? handshakeTimeout() : idleTimeout();
    if (m_clock.elapsed() < limit)
        return;
    log(handshaking ? QStringLiteral("Клиент не завершил обмен ключами за %1 мс. Разъединение.").arg(limit)
                    : QStringLiteral("Клиент %1 не присылал запросов %2 мс. Разъединение.").arg(m_clientName).arg(limit));
    disconnectClient();
}

void CSecurityDaemonIpcServerProtocol::sendVersion()
{
    CPacketIpcSecurityVersion packet;
    packet.version = SecurityPacket::ProtocolVersion;
    write(toByteArray(packet));
    log(QStringLiteral("Отправка версии IPC протокола %1").arg(SecurityPacket::ProtocolVersion),
        Global::IpcExtraCategory);
    m_state = StateVersionSent;
}

void CSecurityDaemonIpcServerProtocol::onVersion(qint32 version)
{
    log(QStringLiteral("Получен пакет с версией IPC протокола %1").arg(version), Global::IpcExtraCategory);
    if (m_state == StateConnected)
        sendVersion();
    if (m_state != StateVersionSent) {
        log(QStringLiteral("Получена версия IPC протокола %1 от интерфейса, хотя мы ее не ожидаем").arg(version));
        unexpected(SecurityPacket::Version);
        return;
    }
    if (version != SecurityPacket::ProtocolVersion) {
        log(QStringLiteral("Версия IPC протокола интерфейса %1 отличается от ожидаемой %2. Разъединение.")
                .arg(version)
                .arg(SecurityPacket::ProtocolVersion));
        disconnectClient();
        return;
    }
    m_primaryKey.resize(ChallengeSize);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(m_primaryKey.data()), ChallengeSize / 4);
    CPacketSecurityProtectRequest request;
    request.key = m_primaryKey;
    write(toByteArray(request));
    wipe(request.key);
    log(QStringLiteral("Отправка первичного ключа безопасности"), Global::IpcExtraCategory);
    m_state = StateChallengeSent;
}

void CSecurityDaemonIpcServerProtocol::onProtectResponse(CPacketSecurityProtectResponse* packet)
{
    log(QStringLiteral("Получен вторичный ключ безопасности"), Global::IpcExtraCategory);
    if (m_state != StateChallengeSent) {
        log(QStringLiteral("Получен вторичный ключ безопасности, хотя мы его не ожидаем"));
        wipe(packet->key);
        unexpected(SecurityPacket::ProtectResponse);
        return;
    }
    const bool matches = sameBytes(protectHash(m_primaryKey), packet->key);
    wipe(m_primaryKey);
    wipe(packet->key);
    if (!matches) {
        log(QStringLiteral("Вторичный ключ безопасности отличается от ожидаемого. Разъединение."));
        disconnectClient();
        return;
    }
    m_state = StateKeysExchanged;
    log(QStringLiteral("Произведен успешный обмен ключами безопасности"), Global::IpcExtraCategory);
}

// A named launch folder must be the daemon's own application folder, compared as
// canonical paths; an empty one is accepted, the peer's account decides what it may do.
void CSecurityDaemonIpcServerProtocol::onHello(CPacketIpcSecurityHello* packet)
{
    m_clientName = packet->clientName;
    const QString ownDir = Global::applicationDir().absolutePath();
    if (!packet->launchDir.isEmpty() && QFileInfo(packet->launchDir).canonicalFilePath() != QFileInfo(ownDir).canonicalFilePath()) {
        log(QStringLiteral("Подключился клиент '%1', но его каталог запуска '%2' не совпадает с текущим '%3'")
                .arg(m_clientName, packet->launchDir, ownDir));
        disconnectClient();
        return;
    }
    if (!identifyPeer()) {
        disconnectClient();
        return;
    }
    m_state = StateReady;
    m_clock.restart();
    helloAccepted();
    log(QStringLiteral("Подключился клиент %1, %2").arg(m_clientName, packet->launchDir), Global::IpcExtraCategory);
}

// The account is the one the kernel named when the connection was accepted, never
// what the hello says.
bool CSecurityDaemonIpcServerProtocol::identifyPeer()
{
    uint userId = 0;
    if (!peerUserId(&userId)) {
        log(QStringLiteral("Не удалось определить пользователя клиента '%1'. Разъединение.").arg(m_clientName));
        return false;
    }
    const CPeerAccess access(userId, Platform::userGroupIds(userId));
    if (access.level() < 0) {
        log(QStringLiteral("Пользователь %1 клиента '%2' не может писать ни в один уровень секретности. Разъединение.")
                .arg(userId)
                .arg(m_clientName));
        return false;
    }
    log(QStringLiteral("Клиент '%1': пользователь %2, уровень секретности %3").arg(m_clientName).arg(userId).arg(access.level()),
        Global::IpcExtraCategory);
    m_client = CSecurityClient(m_clientName, access);
    // From here on, what this connection logs names the client's work.
    Global::setThreadLogLevel(access.logLevel());
    return true;
}

// A packet out of turn comes from no client of the system: one line, and the
// connection ends before the next packet is looked at.
void CSecurityDaemonIpcServerProtocol::unexpected(int type)
{
    qDebug("CSecurityDaemonIpcServerProtocol: Received unexpected packet %d in state %d", type, int(m_state));
    log(QStringLiteral("Пакет типа %1 получен вне очереди в состоянии %2. Разъединение.").arg(type).arg(int(m_state)));
    disconnectClient();
}

void CSecurityDaemonIpcServerProtocol::disconnectClient()
{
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
        CSettingsRequests::setSetting(*static_cast<CPacketSetSetting*>(packet));
        return;
    case SecurityPacket::Sync:
        sendResult(CSettingsRequests::sync(*static_cast<CPacketSync*>(packet)));
        return;
    case SecurityPacket::ExportLogs:
        sendResult(CLogsArchiveRequests(m_client).exportLogs(*static_cast<CPacketExportLogs*>(packet)));
        return;
    default:
        break;
    }
    QMutexLocker lock(&commandsMutex);
    const QString result = runCommand(packet);
    // A journal's result goes out while the mutex is held, the others' after.
    if (!isJournalRequest(packet->type()))
        lock.unlock();
    sendResult(result);
}

QString CSecurityDaemonIpcServerProtocol::runCommand(CIpcPacket* packet)
{
    switch (packet->type()) {
    case SecurityPacket::File:
        return CFileRequests(m_client).writeFile(*static_cast<CPacketFile*>(packet));
    case SecurityPacket::RemoveFile:
        return CFileRequests(m_client).removeFile(*static_cast<CPacketRemoveFile*>(packet));
    case SecurityPacket::RemoveDir:
        return CFileRequests(m_client).removeDir(*static_cast<CPacketRemoveDir*>(packet));
    case SecurityPacket::DaemonControl:
        return m_services.control(*static_cast<CPacketDaemonControl*>(packet));
    case SecurityPacket::JournalMessageStatus:
        return CJournalRequests(m_client).messageStatus(*static_cast<CPacketJournalMessageStatus*>(packet));
    case SecurityPacket::JournalOutputMessageStatus:
        return CJournalRequests(m_client).outputMessageStatus(*static_cast<CPacketJournalOutputMessageStatus*>(packet));
    default:
        return QString();
    }
}
