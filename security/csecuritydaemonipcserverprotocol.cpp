#include "csecuritydaemonipcserverprotocol.h"

#include "caccessprobe.h"
#include "clogsexport.h"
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
#include "cpinnedjournal.h"
#include "cpinnedpath.h"
#include "csecuritydaemonipcserver.h"
#include "csecuritydaemonpacketsfactory.h"
#include "csettingscopy.h"
#include "csettingsfile.h"
#include "folderhandle.h"
#include "global.h"
#include "globalfiles_p.h"
#include "peeridentity.h"
#include "servicecontrol.h"

#include <QDataStream>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRandomGenerator>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString Source = QStringLiteral("CSecurityDaemonIpcServerProtocol");
const int ChallengeSize = 64;
// Below this a client could have the daemon erase logs still being written.
const int MinAutoDeleteLogsDays = 7;
const QString AutoDeleteLogsKey = QStringLiteral("autoDeleteLogs");
const QStringList JournalTables { QStringLiteral("inputMessages"), QStringLiteral("outputMessages"),
                                  QStringLiteral("transitMessages") };
const QStringList ControlledServices { QStringLiteral("ormixRelay"), QStringLiteral("ormixGuard") };

// Requests 5 to 10 of all connections, one at a time.
QMutex commandsMutex;
// Exports, one at a time: an export reads for long and holds no other request up.
QMutex exportsMutex;

// One of the two settings files that requests 3 and 4 change, shared by every
// connection: the changes asked for since its last sync, in order, to be applied at
// the next sync on top of what the file holds then (as QSettings would).
struct _CSettingsFile
{
    QMutex mutex;
    QVector<QPair<QString, QVariant>> pending;
    qint64 pendingBytes = 0;
};

_CSettingsFile uiSettings;
_CSettingsFile generalSettings;

// The settings file a request 3 or 4 names, with the word its log lines call it by.
struct _CSettingsTarget
{
    _CSettingsFile& file;
    QString path;
    QString word;
    bool general;
};

_CSettingsTarget settingsTarget(bool ui)
{
    if (ui)
        return { uiSettings, Global::uiSettingsFilePath(), QStringLiteral("интерфейса"), false };
    return { generalSettings, Global::generalSettingsFilePath(), QStringLiteral("общих"), true };
}

void log(const QString& text, int category = 0)
{
    Global::debug(Source, text, category);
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

QString serviceResultText(const Platform::ServiceControl::Result& result, const QString& name, bool start)
{
    using Result = Platform::ServiceControl::Result;
    switch (result.failure) {
    case Result::NoFailure:
        return QString();
    case Result::ManagerUnavailable:
        return QStringLiteral("Не удалось %1 службу. Не удалось получить описатель менеджера служб. %2.")
            .arg(start ? QStringLiteral("запустить") : QStringLiteral("остановить"), result.systemText);
    case Result::NotFound:
        return QStringLiteral("Не удалось найти службу '%1'. %2.").arg(name, result.systemText);
    case Result::ActionFailed:
        break;
    }
    return start ? QStringLiteral("Не удалось запустить службу. %1.").arg(result.systemText)
                 : QStringLiteral("Не удалось остановить службу. %1.").arg(result.systemText);
}

// What a change keeps in memory until its sync, about.
qint64 pendingSize(const QString& key, const QVariant& value)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << value;
    return 2 * qint64(key.size()) + bytes.size();
}

// Writes the changes asked for on top of what the file holds now (CSettingsFile:
// never through a link or into another account's file); QSettings works on a private
// copy. The retention floor is checked on what a reader of the written bytes will
// find, whatever spelling or type the change came in. Empty on success, else the
// request's result text. Runs under the file's mutex.
QString storeSettings(const _CSettingsTarget& target)
{
    QString result;
    int raisedFrom = 0;
    const auto change = [&](QByteArray* content) {
        CSettingsCopy copy(*content);
        if (!copy.isValid() || copy.status() == QSettings::FormatError) {
            result = copy.isValid() ? QStringLiteral("Файл настроек поврежден") : QStringLiteral("Неизвестная ошибка");
            return false;
        }
        for (const auto& pending : qAsConst(target.file.pending))
            copy.setValue(pending.first, pending.second);
        *content = copy.content();
        const int days = target.general ? CSecurityDaemonIpcServer::logRetentionDays(*content) : 0;
        if (days > 0 && days < MinAutoDeleteLogsDays) {
            raisedFrom = days;
            copy.setValue(AutoDeleteLogsKey, MinAutoDeleteLogsDays);
            *content = copy.content();
        }
        return true;
    };
    const QString error = CSettingsFile(target.path).update(change, Global::modeFromPermissions(Global::configuredFilePermissions()),
                                                            Global::modeFromPermissions(Global::configuredDirPermissions()));
    if (raisedFrom > 0)
        log(QStringLiteral("Срок хранения логов %1 дн. увеличен до %2 дн.").arg(raisedFrom).arg(MinAutoDeleteLogsDays));
    if (!error.isEmpty()) {
        log(error);
        return QStringLiteral("Доступ запрещен");
    }
    if (result.isEmpty()) {
        target.file.pending.clear();
        target.file.pendingBytes = 0;
    }
    return result;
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

void CSecurityDaemonIpcServerProtocol::syncSettings()
{
    for (bool ui : { true, false }) {
        const _CSettingsTarget target = settingsTarget(ui);
        QMutexLocker lock(&target.file.mutex);
        if (!target.file.pending.isEmpty())
            storeSettings(target);
    }
}

std::unique_ptr<CIpcPacketsFactory> CSecurityDaemonIpcServerProtocol::packetsFactory() const
{
    return std::make_unique<CSecurityDaemonPacketsFactory>();
}

void CSecurityDaemonIpcServerProtocol::clear()
{
    m_state = StateConnected;
    m_clientName.clear();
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
    m_peer = CPeerAccess(userId, Platform::userGroupIds(userId));
    if (m_peer.level() < 0) {
        log(QStringLiteral("Пользователь %1 клиента '%2' не может писать ни в один уровень секретности. Разъединение.")
                .arg(userId)
                .arg(m_clientName));
        return false;
    }
    log(QStringLiteral("Клиент '%1': пользователь %2, уровень секретности %3").arg(m_clientName).arg(userId).arg(m_peer.level()),
        Global::IpcExtraCategory);
    // From here on, what this connection logs names the client's work.
    Global::setThreadLogLevel(m_peer.logLevel());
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
        setSetting(static_cast<CPacketSetSetting*>(packet));
        return;
    case SecurityPacket::Sync:
        syncFile(static_cast<CPacketSync*>(packet));
        return;
    case SecurityPacket::JournalMessageStatus:
        journalMessageStatus(static_cast<CPacketJournalMessageStatus*>(packet));
        return;
    case SecurityPacket::JournalOutputMessageStatus:
        journalOutputMessageStatus(static_cast<CPacketJournalOutputMessageStatus*>(packet));
        return;
    case SecurityPacket::ExportLogs:
        sendResult(exportLogs(static_cast<CPacketExportLogs*>(packet)));
        return;
    default:
        break;
    }
    QString result;
    {
        QMutexLocker lock(&commandsMutex);
        switch (packet->type()) {
        case SecurityPacket::File:
            result = writeFile(static_cast<CPacketFile*>(packet));
            break;
        case SecurityPacket::RemoveFile:
            result = removeFile(static_cast<CPacketRemoveFile*>(packet));
            break;
        case SecurityPacket::RemoveDir:
            result = removeDir(static_cast<CPacketRemoveDir*>(packet));
            break;
        case SecurityPacket::DaemonControl:
            result = daemonControl(static_cast<CPacketDaemonControl*>(packet));
            break;
        }
    }
    sendResult(result);
}

// The change waits for the file's sync; what waits is bounded as a settings file is.
void CSecurityDaemonIpcServerProtocol::setSetting(CPacketSetSetting* packet)
{
    const _CSettingsTarget target = settingsTarget(packet->ui);
    log(QStringLiteral("Изменение настроек %1 %2").arg(target.word, packet->key), Global::IpcExtraCategory);
    QMutexLocker lock(&target.file.mutex);
    if (!Global::makePath(Global::settingsDir())) {
        log(QStringLiteral("Ошибка изменения настроек %1 %2. Не удалось создать каталог настроек.").arg(target.word, packet->key));
        return;
    }
    const qint64 size = pendingSize(packet->key, packet->value);
    if (target.file.pendingBytes + size > CSettingsFile::MaxSize) {
        log(QStringLiteral("Ошибка изменения настроек %1 %2. Слишком много изменений ждут записи.").arg(target.word, packet->key));
        return;
    }
    target.file.pending.append({ packet->key, packet->value });
    target.file.pendingBytes += size;
}

void CSecurityDaemonIpcServerProtocol::syncFile(CPacketSync* packet)
{
    const _CSettingsTarget target = settingsTarget(packet->ui);
    log(QStringLiteral("Синхронизация настроек %1").arg(target.word), Global::IpcExtraCategory);
    QString result;
    {
        QMutexLocker lock(&target.file.mutex);
        if (!target.file.pending.isEmpty())
            result = storeSettings(target);
    }
    if (!result.isEmpty())
        log(QStringLiteral("Ошибка синхронизации настроек %1. %2.").arg(target.word, result));
    sendResult(result);
}

void CSecurityDaemonIpcServerProtocol::logRefusal(const QString& refusal)
{
    log(QStringLiteral("Клиент '%1' (пользователь %2): %3").arg(m_clientName).arg(m_peer.userId()).arg(refusal));
}

// Requests that name a path may touch only the peer's own data tree and the settings
// folder, and the access check's probe files (CAccessProbe). The path is held from the
// top of that tree and the work goes through descriptors from there (CPinnedPath): a
// folder swapped for a link meanwhile redirects nothing. Empty when held, else the
// refusal, logged.
QString CSecurityDaemonIpcServerProtocol::holdPath(const QString& path, bool probe, CPinnedPath* pinned)
{
    const QString refusal = probe ? QString() : m_peer.hold(path, pinned);
    if (!refusal.isEmpty())
        logRefusal(refusal);
    return refusal;
}

// The text of a folder that could not be reached: a link on the way is refused as
// any path outside the tree is.
QString CSecurityDaemonIpcServerProtocol::unreachable(const QString& path, const QString& failure, int error)
{
    if (error == ELOOP) {
        const QString refusal = CPeerAccess::denial(path);
        logRefusal(refusal);
        return refusal;
    }
    const QString result = QStringLiteral("%1. %2").arg(failure, qt_error_string(error));
    log(QStringLiteral("%1: %2").arg(path, result));
    return result;
}

// A file written for the peer is the peer's, in the group of its tree; a probe of the
// access check carries the rights of its folder instead.
QString CSecurityDaemonIpcServerProtocol::writeFile(CPacketFile* packet)
{
    log(QStringLiteral("Запись файла %1").arg(packet->path), Global::IpcSecurityDaemonCategory);
    CPinnedPath pinned;
    const bool probe = CAccessProbe::holdWrite(packet->path, packet->contents, &pinned);
    QString result = holdPath(packet->path, probe, &pinned);
    if (!result.isEmpty())
        return result;
    const Platform::FolderHandle folder =
        pinned.makeFolder(probe ? CPinnedPath::LikeParent : CPinnedPath::PeerOwned, m_peer.userId());
    if (!folder.isOpen())
        return unreachable(packet->path, QStringLiteral("Не удалось создать путь до файла"), errno);
    struct stat target {};
    if (folder.stat(pinned.name(), &target) && S_ISLNK(target.st_mode))
        return unreachable(packet->path, QString(), ELOOP);
    const QByteArray newName = pinned.name() + QByteArrayLiteral(".new");
    folder.remove(newName);
    QFile file;
    const int fd = folder.createFile(newName, S_IRUSR | S_IWUSR);
    if (fd < 0 || !file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        const QString error = qt_error_string(errno);
        if (fd >= 0)
            ::close(fd);
        log(QStringLiteral("Не удалось открыть файл %1.new для записи. %2").arg(packet->path, error));
        return QStringLiteral("Не удалось открыть файл для записи. %1").arg(error);
    }
    const qint64 written = file.write(packet->contents);
    const bool flushed = file.flush() && ::fsync(fd) == 0;
    const bool owned = probe ? CAccessProbe::takeFolderRights(fd, folder) : givePeer(fd, pinned.group());
    const QString ownerError = qt_error_string(errno);
    file.close();
    if (written == packet->contents.size() && flushed && owned)
        return Global::safeReplaceAt(folder.descriptor(), QFile::decodeName(newName), QFile::decodeName(pinned.name()));
    if (!owned) {
        result = QStringLiteral("Не удалось передать файл пользователю. %1").arg(ownerError);
        log(QStringLiteral("%1: %2").arg(packet->path, result));
    } else {
        result = QStringLiteral("Не удалось записать данные в файл");
        log(QStringLiteral("%1. Записано %2 из %3").arg(result).arg(written).arg(packet->contents.size()));
    }
    if (!folder.remove(newName))
        log(QStringLiteral("Ошибка удаления файла %1.new").arg(packet->path));
    return result;
}

bool CSecurityDaemonIpcServerProtocol::givePeer(int fileDescriptor, gid_t group) const
{
    return ::fchown(fileDescriptor, m_peer.userId(), group) == 0
        && ::fchmod(fileDescriptor, Global::modeFromPermissions(Global::configuredFilePermissions())) == 0;
}

QString CSecurityDaemonIpcServerProtocol::removeFile(CPacketRemoveFile* packet)
{
    log(QStringLiteral("Удаление файла %1").arg(packet->path), Global::IpcSecurityDaemonCategory);
    CPinnedPath pinned;
    const QString refusal = holdPath(packet->path, CAccessProbe::holdRemoval(packet->path, &pinned), &pinned);
    if (!refusal.isEmpty())
        return refusal;
    const Platform::FolderHandle folder = pinned.folder();
    struct stat target {};
    if (!folder.isOpen() && errno == ENOENT)
        return QString();
    if (!folder.isOpen())
        return unreachable(packet->path, QStringLiteral("Не удалось удалить файл"), errno);
    if (!folder.stat(pinned.name(), &target))
        return QString();
    if (S_ISLNK(target.st_mode))
        return unreachable(packet->path, QString(), ELOOP);
    if (folder.remove(pinned.name()) || folder.remove(pinned.name()))
        return QString();
    const QString error = qt_error_string(errno);
    log(QStringLiteral("Не удалось удалить файл %1. %2").arg(packet->path, error));
    return QStringLiteral("Не удалось удалить файл. %1").arg(error);
}

// The folder goes entry by entry through descriptors: a link met anywhere below is
// removed itself, never followed.
QString CSecurityDaemonIpcServerProtocol::removeDir(CPacketRemoveDir* packet)
{
    log(QStringLiteral("Удаление каталога %1").arg(packet->path), Global::IpcSecurityDaemonCategory);
    CPinnedPath pinned;
    const QString refusal = holdPath(packet->path, false, &pinned);
    if (!refusal.isEmpty())
        return refusal;
    const QString result = QStringLiteral("Не удалось удалить каталог %1").arg(packet->path);
    const Platform::FolderHandle folder = pinned.folder();
    struct stat target {};
    if (!folder.isOpen() && errno == ENOENT)
        return QString();
    if (!folder.isOpen())
        return unreachable(packet->path, result, errno);
    if (!folder.stat(pinned.name(), &target) || (!S_ISDIR(target.st_mode) && !S_ISLNK(target.st_mode)))
        return QString();
    if (S_ISLNK(target.st_mode))
        return unreachable(packet->path, QString(), ELOOP);
    if (folder.removeTree(pinned.name()) || folder.removeTree(pinned.name()))
        return QString();
    log(QStringLiteral("%1. %2").arg(result, qt_error_string(errno)));
    return result;
}

QString CSecurityDaemonIpcServerProtocol::daemonControl(CPacketDaemonControl* packet)
{
    const QString& name = packet->serviceName;
    log(QStringLiteral("Управление демоном '%1' - %2")
            .arg(name, packet->start ? QStringLiteral("запуск") : QStringLiteral("остановка")),
        Global::IpcSecurityDaemonCategory);
    QString result;
    if (!ControlledServices.contains(name)) {
        result = QStringLiteral("Управление службой '%1' запрещено").arg(name);
    } else if (!m_services) {
        result = serviceResultText({ Platform::ServiceControl::Result::ManagerUnavailable, QString() }, name, packet->start);
    } else {
        result = serviceResultText(packet->start ? m_services->startService(name) : m_services->stopService(name), name,
                                   packet->start);
    }
    if (!result.isEmpty())
        log(result);
    return result;
}

namespace {

// Runs one status update on the level's journal connection; empty on success, else
// the query's error text.
QString runStatusUpdate(const QSqlDatabase& database, const QString& statement, const QMap<QString, QString>& values)
{
    QSqlQuery query(database);
    if (!query.prepare(statement))
        return query.lastError().text();
    for (auto value = values.cbegin(); value != values.cend(); ++value)
        query.bindValue(value.key(), value.value());
    if (!query.exec())
        return query.lastError().text();
    return QString();
}

// Only the journal files the transport daemon made are opened, through the level's
// folder (CPinnedJournal): a missing one is never made, a link is never taken for one.
QString openJournal(CPinnedJournal& journal, int level)
{
    if (!QSqlDatabase::drivers().contains(QStringLiteral("QSQLITE")))
        return QStringLiteral("не удалось найти драйвер базы данных");
    if (!journal.exists())
        return QStringLiteral("журнал %1 не найден").arg(Global::journalsFilePath(level));
    const QString error = journal.open();
    return error.isEmpty() ? QString() : QStringLiteral("не удалось открыть базу данных. %1").arg(error);
}

// Opens the level's journal for this request alone and runs the update; empty when
// done, else the request's error text.
QString runJournalUpdate(int level, const QString& what, const QString& statement, const QMap<QString, QString>& values)
{
    CPinnedJournal journal(level, QStringLiteral("journals_%1_%2").arg(quintptr(QThread::currentThreadId())).arg(level), false);
    const QString error = openJournal(journal, level);
    if (!error.isEmpty())
        return QStringLiteral("Не удалось добавить %1 в журнал т.к. %2").arg(what, error);
    const QString failure = runStatusUpdate(journal.database(), statement, values);
    return failure.isEmpty() ? QString() : QStringLiteral("Не удалось добавить %1 в журнал. %2").arg(what, failure);
}

QString levelRefusal(int level, const CPeerAccess& peer)
{
    if (level < 0 || level > 3)
        return QStringLiteral("недопустимый уровень секретности %1").arg(level);
    if (!peer.mayUpdateJournal(level))
        return QStringLiteral("нет доступа к журналу уровня секретности %1").arg(level);
    return QString();
}

} // namespace

void CSecurityDaemonIpcServerProtocol::journalMessageStatus(CPacketJournalMessageStatus* packet)
{
    log(QStringLiteral("Добавление в журнал нового статуса сообщения. Таблица: %1, id сообщения: %2, секретность: %3, статус: %4")
            .arg(packet->tableName, packet->messageId)
            .arg(packet->level)
            .arg(packet->lastStatus),
        Global::IpcSecurityDaemonCategory);
    const QString tableRefusal = JournalTables.contains(packet->tableName)
        ? QString()
        : QStringLiteral("недопустимая таблица журнала '%1'").arg(packet->tableName);
    // The table name is one of the three journal tables; no other text of the client reaches the statement.
    updateJournalStatus(packet->level, tableRefusal, QStringLiteral("статус сообщения"),
                        QStringLiteral("UPDATE %1 SET statuses = statuses || :statuses, statusesLast = "
                                       ":statusesLast WHERE messageId = :messageId")
                            .arg(packet->tableName),
                        { { QStringLiteral(":statuses"), packet->status },
                          { QStringLiteral(":statusesLast"), packet->lastStatus },
                          { QStringLiteral(":messageId"), packet->messageId } });
}

void CSecurityDaemonIpcServerProtocol::journalOutputMessageStatus(CPacketJournalOutputMessageStatus* packet)
{
    log(QStringLiteral("Добавление в журнал нового статуса исходящего сообщения. Id сообщения: %1, получатель: %2, "
                       "секретность: %3, статус: %4")
            .arg(packet->messageId, packet->receiver)
            .arg(packet->level)
            .arg(packet->lastStatus),
        Global::IpcSecurityDaemonCategory);
    updateJournalStatus(packet->level, QString(), QStringLiteral("статус исходящего сообщения"),
                        QStringLiteral("UPDATE outputMessages SET statuses = statuses || :statuses, statusesLast = "
                                       ":statusesLast WHERE messageId = :messageId and receiver = :receiver"),
                        { { QStringLiteral(":statuses"), packet->status },
                          { QStringLiteral(":statusesLast"), packet->lastStatus },
                          { QStringLiteral(":messageId"), packet->messageId },
                          { QStringLiteral(":receiver"), packet->receiver } });
}

void CSecurityDaemonIpcServerProtocol::updateJournalStatus(int level, const QString& refusal, const QString& what,
                                                           const QString& statement,
                                                           const QMap<QString, QString>& values)
{
    QMutexLocker lock(&commandsMutex);
    QString error = levelRefusal(level, m_peer);
    if (error.isEmpty())
        error = refusal;
    const QString result = error.isEmpty() ? runJournalUpdate(level, what, statement, values)
                                           : QStringLiteral("Не удалось добавить %1 в журнал т.к. %2").arg(what, error);
    if (!result.isEmpty())
        log(result);
    sendResult(result);
}

// The archive is made with the peer's own rights: any folder its account may write
// will do, and nothing it may not.
QString CSecurityDaemonIpcServerProtocol::exportLogs(CPacketExportLogs* packet)
{
    QMutexLocker lock(&exportsMutex);
    log(QStringLiteral("Экспорт логов в '%1'").arg(packet->path), Global::IpcSecurityDaemonCategory);
    QList<QByteArray> names;
    const QString refusal = CPeerAccess::pathRefusal(packet->path, &names);
    if (!refusal.isEmpty()) {
        logRefusal(refusal);
        return refusal;
    }
    return CLogsExport::exportLogs(packet->path, m_peer.readableLevels(), m_peer.userId(), m_peer.groupIds());
}
