#include "daemon.h"

#include "_cfunctiondebug.h"
#include "consolecontrol.h"
#include "folderhandle.h"
#include "cservicehelper.h"
#include "globaldebug.h"
#include "globalpaths.h"
#include "servicemanager.h"
#include "useraccount.h"

#include <QFileInfo>
#include <QProcess>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include <unistd.h>

namespace {

const QString DaemonTypeError = QStringLiteral(
    "Can not determine ormix daemon type. Check file name, it should be ormixRelay or ormixGuard.\n");
const QString AdminRightsError = QStringLiteral("You must have admin rights\n");
// The relay runs as an account of its own, in the group of the settings folder, of each
// level's tree and of the serial lines ("dialout"): it needs no root.
const QString RelayAccount = QStringLiteral("ormixrelay");
const QString SerialLinesGroup = QStringLiteral("dialout");
// What the guard needs of root: to act as a peer (its file rights, for one thread), to
// reach every level's tree and the relay's settings folder, and to give what it writes
// for a peer its owner and mode.
const QStringList GuardCapabilities { QStringLiteral("CAP_SETUID"), QStringLiteral("CAP_SETGID"),
                                      QStringLiteral("CAP_DAC_OVERRIDE"), QStringLiteral("CAP_DAC_READ_SEARCH"),
                                      QStringLiteral("CAP_CHOWN"), QStringLiteral("CAP_FOWNER") };

std::atomic<CAbstractDaemon*> g_daemon { nullptr };
// Set just before the daemon starts: a stop asked for earlier only keeps it from starting.
std::atomic_bool g_starting { false };
// Set once the daemon has started and its event loop runs.
std::atomic_bool g_started { false };

void printOut(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

QString verbOf(const QString& argument)
{
    return argument.toLower().remove(QLatin1Char('-'));
}

bool isDevelopmentRun(const QStringList& arguments)
{
    for (int i = 1; i < arguments.size(); ++i) {
        if (verbOf(arguments.at(i)) == QLatin1String("dev"))
            return true;
    }
    return false;
}

Platform::ServiceDescription serviceDescription(AppType type)
{
    Platform::ServiceDescription service;
    service.programPath = QCoreApplication::applicationFilePath();
    service.writableFolder = Global::rootDir().absolutePath();
    if (type == AppTypeTransport) {
        service.name = QStringLiteral("ormixRelay");
        service.displayName = QStringLiteral("ormixRelay - Транспортная служба Ormix-Z v3");
        service.description = QStringLiteral(
            "Обеспечивает передачу данных между абонентами в сети на базе программного обеспечения Ormix-Z v3");
        service.account = RelayAccount;
        service.serialLines = true;
    } else {
        service.name = QStringLiteral("ormixGuard");
        service.displayName = QStringLiteral("ormixGuard - Служба безопасности Ormix-Z v3");
        service.description = QStringLiteral("Обеспечивает работоспособность интерфейса программного обеспечения "
                                             "Ormix-Z v3 в условиях работы под СЗИ");
        service.capabilities = GuardCapabilities;
        service.localNetworkOnly = true;
    }
    return service;
}

// The relay's account, made when missing, gets the settings folder and the data
// folder (not what lies in them): it writes the settings and its single-instance
// socket there. Empty on success, else why not.
QString prepareAccount(const QString& account)
{
    uint id = 0;
    if (!Platform::findAccount(account, &id)) {
        const QString error = Platform::createSystemAccount(account, { SerialLinesGroup });
        if (!error.isEmpty() || !Platform::findAccount(account, &id))
            return QStringLiteral("Can not create account %1. %2").arg(account, error);
        printOut(QStringLiteral("Account %1 has been created\n").arg(account));
    }
    for (const QDir& folder : { Global::settingsDir(), Global::dataDir() }) {
        const Platform::FolderHandle held = Platform::FolderHandle::openTrusted(folder.absolutePath());
        if (!held.isOpen() || ::fchown(held.descriptor(), uid_t(id), gid_t(-1)) != 0)
            return QStringLiteral("Can not give %1 to %2. %3").arg(folder.absolutePath(), account, qt_error_string(errno));
    }
    return QString();
}

// Install and remove need administrator rights and a known daemon type. 0 to go on.
int checkServiceChange()
{
    if (!Platform::isAdministrator()) {
        printOut(AdminRightsError);
        return DaemonNoAdminRights;
    }
    if (appType() == AppTypeUnknown) {
        printOut(DaemonTypeError);
        return DaemonUnknownType;
    }
    return 0;
}

bool isOwnedByUs(const QFileInfo& info)
{
    return info.ownerId() == 0 || info.ownerId() == Platform::userId();
}

bool isWritableByOthers(const QFileInfo& info)
{
    return info.permissions() & (QFile::WriteGroup | QFile::WriteOther);
}

// Why a patch must not run with our rights; empty when it may.
QString patchRefusal(const QFileInfo& patch)
{
    if (patch.isSymLink() || !patch.isFile() || !patch.isExecutable())
        return QStringLiteral("это не обычный исполняемый файл");
    if (!isOwnedByUs(patch))
        return QStringLiteral("владелец файла не root и не пользователь службы");
    if (isWritableByOthers(patch))
        return QStringLiteral("файл доступен для записи группе или остальным");
    const QFileInfo folder(patch.absolutePath());
    if (!isOwnedByUs(folder))
        return QStringLiteral("владелец каталога не root и не пользователь службы");
    if (isWritableByOthers(folder))
        return QStringLiteral("каталог доступен для записи группе или остальным");
    return QString();
}

// Whichever control comes first stops the daemon; later ones only end the loop.
void stopDaemonOnce()
{
    CAbstractDaemon* daemon = g_daemon.exchange(nullptr);
    if (daemon && g_starting)
        daemon->stop();
}

bool consoleControl(Platform::ControlEvent event)
{
    if (event != Platform::ControlEvent::Interrupt && event != Platform::ControlEvent::Terminate)
        return true;
    stopDaemonOnce();
    daemon_quit();
    return true;
}

} // namespace

AppType appType()
{
    const QString name = QCoreApplication::applicationName().toLower();
    if (name.startsWith(QLatin1String("ormixrelay")))
        return AppTypeTransport;
    if (name.startsWith(QLatin1String("ormixguard")))
        return AppTypeSecurity;
    return AppTypeUnknown;
}

void daemon_holdSignals()
{
    if (!Platform::holdControlSignals())
        printOut(QStringLiteral("Не удалось перехватить сигналы: %1\n").arg(qt_error_string()));
}

namespace {

// False when a stop came before the daemon started: then it does not start at all.
bool claimStart(CAbstractDaemon* daemon)
{
    g_starting = true;
    return g_daemon.load() == daemon;
}

} // namespace

bool daemon_startEmergencyPatch()
{
    ORMIX_TRACE;
    const QFileInfo patch(Global::emergencyPatchDir().absoluteFilePath(QCoreApplication::applicationName()));
    if (!patch.exists())
        return false;
    if (patch.canonicalFilePath() == QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath())
        return false;
    const QString source = QStringLiteral("main");
    const QString refusal = patchRefusal(patch);
    if (!refusal.isEmpty()) {
        Global::debug(source, QStringLiteral("Экстренный патч %1 не запущен: %2").arg(patch.absoluteFilePath(), refusal));
        return false;
    }
    Global::debug(source, QStringLiteral("\nЗапуск экстренного патча вместо себя\n"));
    if (!QProcess::startDetached(patch.absoluteFilePath(), QStringList())) {
        Global::debug(source, QStringLiteral("Не удалось запустить экстренный патч %1").arg(patch.absoluteFilePath()));
        return false;
    }
    return true;
}

bool daemon_runVerb(const QStringList& arguments, int* exitCode)
{
    ORMIX_TRACE;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString verb = verbOf(arguments.at(i));
        if (verb == QLatin1String("install")) {
            *exitCode = daemon_install();
            return true;
        }
        if (verb == QLatin1String("remove")) {
            *exitCode = daemon_remove();
            return true;
        }
        if (verb == QLatin1String("help")) {
            printOut(QStringLiteral("Options: { install | remove | dev }\n"));
            *exitCode = 0;
            return true;
        }
    }
    return false;
}

int daemon_exec(QCoreApplication* application, CAbstractDaemon* daemon)
{
    ORMIX_TRACE;
    const AppType type = appType();
    if (type == AppTypeUnknown) {
        printOut(DaemonTypeError);
        return DaemonUnknownType;
    }
    if (isDevelopmentRun(application->arguments())) {
        if (!claimStart(daemon))
            return 0;
        const int result = daemon->start();
        if (result != 0)
            return result;
        g_started = true;
        return QCoreApplication::exec();
    }
    CServiceHelper helper(serviceDescription(type).name, &daemon_quit);
    if (helper.hasFailed())
        return DaemonServiceFailed;
    QObject::connect(&helper, &CServiceHelper::stoped, &helper, &stopDaemonOnce, Qt::DirectConnection);
    if (!claimStart(daemon))
        return 0;
    const int result = daemon->start();
    if (result != 0)
        return result;
    g_started = true;
    helper.reportRunning();
    return QCoreApplication::exec();
}

int daemon_install()
{
    ORMIX_TRACE;
    if (const int refused = checkServiceChange())
        return refused;
    const Platform::ServiceDescription service = serviceDescription(appType());
    Platform::ServiceManagerResult result = Platform::openServiceManager();
    const bool managerOpen = result.failure == Platform::ServiceManagerResult::NoFailure;
    const QString accountError = managerOpen && !service.account.isEmpty() ? prepareAccount(service.account) : QString();
    if (!accountError.isEmpty()) {
        printOut(QStringLiteral("Can not install service. %1\n").arg(accountError));
        return DaemonCreateFailed;
    }
    if (managerOpen)
        result = Platform::installService(service);
    switch (result.failure) {
    case Platform::ServiceManagerResult::NoFailure:
        printOut(QStringLiteral("Service has been successfuly installed\n"));
        return 0;
    case Platform::ServiceManagerResult::ManagerFailed:
        printOut(QStringLiteral("Can not install service. OpenSCManagerW failed - %1\n").arg(result.systemError));
        return DaemonManagerFailed;
    default:
        printOut(QStringLiteral("Can not install service. CreateServiceW failed\n"));
        return DaemonCreateFailed;
    }
}

int daemon_remove()
{
    ORMIX_TRACE;
    if (const int refused = checkServiceChange())
        return refused;
    const Platform::ServiceManagerResult result = Platform::removeService(serviceDescription(appType()).name);
    switch (result.failure) {
    case Platform::ServiceManagerResult::NoFailure:
        printOut(QStringLiteral("Service has been successfuly removed\n"));
        return 0;
    case Platform::ServiceManagerResult::ManagerFailed:
        printOut(QStringLiteral("Can not remove service. OpenSCManagerW failed - %1\n").arg(result.systemError));
        return DaemonManagerFailed;
    case Platform::ServiceManagerResult::OpenFailed:
        printOut(QStringLiteral("Can not remove service. OpenServiceW failed - %1\n").arg(result.systemError));
        return DaemonOpenFailed;
    default:
        printOut(QStringLiteral("Can not remove service. DeleteService failed - %1\n").arg(result.systemError));
        return DaemonDeleteFailed;
    }
}

void daemon_makeHandler(CAbstractDaemon* daemon)
{
    ORMIX_TRACE;
    g_daemon = daemon;
    if (!Platform::setControlHandler(&consoleControl, true))
        Global::debug(QStringLiteral("main"),
                      QStringLiteral("Не удалось установить обработчик сигналов консоли: %1").arg(qt_error_string()));
}

void daemon_removeHandler()
{
    ORMIX_TRACE;
    Platform::setControlHandler(&consoleControl, false);
}

// _exit: the log is written line by line to its file, so nothing of it is lost.
void daemon_finish(CAbstractDaemon* daemon, int exitCode)
{
    ORMIX_TRACE;
    CAbstractDaemon* unstopped = g_daemon.exchange(nullptr);
    if (!g_started)
        return;
    if (unstopped == daemon)
        daemon->stop();
    const QStringList running = daemon->runningThreads();
    if (running.isEmpty())
        return;
    const QString source = QStringLiteral("main");
    for (const QString& thread : running)
        Global::debug(source, QStringLiteral("Поток не завершился при остановке: %1").arg(thread));
    Global::debug(source, QStringLiteral("Процесс завершается с кодом %1, не дожидаясь этих потоков").arg(exitCode));
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(exitCode);
}

void daemon_quit()
{
    // Queued: a quit asked for while the daemon is still starting ends the loop as
    // soon as it runs.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}
