#include "csecuritydaemonipcserver.h"

#include "cipcprotocolserver.h"
#include "cormixsingleappserver.h"
#include "cpinnedjournal.h"
#include "csecuritydaemonipcserverprotocol.h"
#include "csecuritydaemonipcserverprotocolfactory.h"
#include "csecrecymodel.h"
#include "csecuritydaemonstate.h"
#include "csettingscopy.h"
#include "csettingsfile.h"
#include "folderhandle.h"
#include "global.h"
#include "globalfiledescriptors.h"
#include "globalformat.h"
#include "globallevels.h"
#include "globalpaths.h"
#include "servicecontrol.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSemaphore>
#include <QThread>

#include <algorithm>
#include <sys/stat.h>

namespace {

const QString Source = QStringLiteral("CSecurityDaemonServer");
const int StopWaitMs = 10000;

int securityDaemonPort()
{
    static const int value = CSettings().intValue(QStringLiteral("Ports/securityDaemonIpc"), 18010, 1025, 65535);
    return value;
}

// The date a log file's name ends with ("..._2026.12.13.log"); null when it has none.
QDate logDate(const QFileInfo& file)
{
    static const QRegularExpression datePattern(QStringLiteral("\\d{4}\\.\\d{2}\\.\\d{2}$"));
    const QRegularExpressionMatch match = datePattern.match(file.completeBaseName());
    if (!match.hasMatch())
        return QDate();
    return QDate::fromString(match.captured(), QStringLiteral("yyyy.MM.dd"));
}

} // namespace

CSecurityDaemonIpcServer::CSecurityDaemonIpcServer()
    : CSecurityDaemonIpcServer(Platform::systemServiceControl())
{
}

CSecurityDaemonIpcServer::CSecurityDaemonIpcServer(std::shared_ptr<Platform::ServiceControl> services)
    : m_state(std::make_shared<CSecurityDaemonState>())
    , m_server(std::make_unique<CIpcProtocolServer>())
    , m_singleAppServer(std::make_unique<COrmixSingleAppServer>())
{
    m_server->setProtocolFactory(std::make_unique<CSecurityDaemonIpcServerProtocolFactory>(std::move(services), m_state));
}

// A stop changes no mode: every settings file is written with its mode, and one found
// on disk may be another account's.
CSecurityDaemonIpcServer::~CSecurityDaemonIpcServer()
{
    if (m_server->isListening())
        m_server->close();
    m_singleAppServer->stop();
    m_state->settings.syncAll();
}

int CSecurityDaemonIpcServer::start()
{
    ORMIX_TRACE;
    Global::debug(Source, QStringLiteral("\nЗапуск демона \"безопасности\""), 0, Global::NoEcho);
    CPinnedJournal::install();
    deleteLogs();
    const int levels = configuredLevelCount();
    m_server->setLevelCount([levels] { return levels; });
    const int port = securityDaemonPort();
    if (!m_server->listen(quint16(port))) {
        Global::debug(Source, QStringLiteral("Не удалось запустить локальный TCP сервер на %1 порту. %2")
                                  .arg(port)
                                  .arg(m_server->listenError(quint16(port))));
        QCoreApplication::exit(IpcServerFailed);
        return IpcServerFailed;
    }
    if (!m_singleAppServer->start()) {
        QCoreApplication::exit(SingleAppServerFailed);
        return SingleAppServerFailed;
    }
    return 0;
}

// Every level while the station has none configured or its file cannot be read: the
// shares then stay as wide as they can be.
int CSecurityDaemonIpcServer::configuredLevelCount()
{
    CSecrecyModel levels;
    if (!QFileInfo::exists(Global::secrecyFilePath()) || !levels.load().isEmpty() || levels.count() == 0)
        return Global::SecrecyLevelCount;
    return levels.count();
}

quint16 CSecurityDaemonIpcServer::serverPort() const
{
    return m_server->serverPort();
}

int CSecurityDaemonIpcServer::connectionCount() const
{
    return m_server->connectionCount();
}

void CSecurityDaemonIpcServer::stop()
{
    if (QThread::currentThread() == thread()) {
        internalStop();
        return;
    }
    // A bounded wait rather than a blocking call: a main thread that has already left
    // its event loop and waits for this caller would otherwise never return.
    auto done = std::make_shared<QSemaphore>();
    QMetaObject::invokeMethod(
        this,
        [this, done] {
            internalStop();
            done->release();
        },
        Qt::QueuedConnection);
    if (!done->tryAcquire(1, StopWaitMs))
        Global::debug(Source, QStringLiteral("Демон \"безопасности\" не остановился за %1 мс").arg(StopWaitMs));
}

QStringList CSecurityDaemonIpcServer::runningThreads() const
{
    return m_server->runningConnections();
}

void CSecurityDaemonIpcServer::internalStop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    Global::debug(Source, QStringLiteral("Остановка демона \"безопасности\""), 0, Global::NoEcho);
    m_server->close();
    m_singleAppServer->stop();
    m_state->settings.syncAll();
}

int CSecurityDaemonIpcServer::logRetentionDays(const QByteArray& generalSettings, int* stored)
{
    const int days = CSettingsCopy(generalSettings).value(QStringLiteral("autoDeleteLogs")).toInt();
    if (stored)
        *stored = days;
    return days > 0 ? qMax(days, int(MinLogRetentionDays)) : 0;
}

// The settings file is read as CSettingsFile takes it: a link or a pipe in its place
// is no setting. The log folders are writable by their level's users: each is listed
// and cleaned through its descriptor, reached without following a link, and a link in
// it is never taken for a log.
void CSecurityDaemonIpcServer::deleteLogs()
{
    QByteArray generalSettings;
    const QString refusal = CSettingsFile(Global::generalSettingsFilePath()).read(&generalSettings);
    if (!refusal.isEmpty())
        Global::debug(Source, QStringLiteral("Файл настроек %1 не прочитан: %2").arg(Global::generalSettingsFilePath(), refusal));
    const int days = logRetentionDays(generalSettings);
    if (days <= 0)
        return;
    const QDate today = QDate::currentDate();
    int removed = 0;
    for (int level = 0; level <= 3; ++level) {
        const Platform::FolderHandle folder = Global::openDataFolder(Global::logDir(level));
        QList<QByteArray> names;
        if (!folder.isOpen() || !folder.entries(&names))
            continue;
        std::sort(names.begin(), names.end());
        for (const QByteArray& name : qAsConst(names)) {
            struct stat info {};
            if (!name.endsWith(".log") || !folder.stat(name, &info) || !S_ISREG(info.st_mode))
                continue;
            const QDate date = logDate(QFileInfo(QFile::decodeName(name)));
            if (date.isValid() && date.daysTo(today) > days && folder.remove(name))
                ++removed;
        }
    }
    if (removed > 0)
        Global::debug(QStringLiteral("CSecurityDaemonIpcServer"),
                      QStringLiteral("Автоматически %1 %2 логов")
                          .arg(Global::pluralForm(removed, QStringLiteral("удален"), QStringLiteral("удалено"), QStringLiteral("удалено")),
                               Global::countOf(removed, QStringLiteral("файл"), QStringLiteral("файла"), QStringLiteral("файлов"))));
}
