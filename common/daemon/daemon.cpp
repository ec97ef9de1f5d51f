#include "daemon.h"

#include "_cfunctiondebug.h"
#include "consolecontrol.h"
#include "folderhandle.h"
#include "cservicehelper.h"
#include "globaldebug.h"
#include "globalfiledescriptors.h"
#include "globalpaths.h"
#include "servicemanager.h"
#include "useraccount.h"

#include <QProcess>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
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
// reach every level's tree, and to give what it writes for a peer its owner and mode.
const QStringList GuardCapabilities { QStringLiteral("CAP_SETUID"), QStringLiteral("CAP_SETGID"),
                                      QStringLiteral("CAP_DAC_OVERRIDE"), QStringLiteral("CAP_DAC_READ_SEARCH"),
                                      QStringLiteral("CAP_CHOWN"), QStringLiteral("CAP_FOWNER") };
const QByteArray RunFolderName = QByteArrayLiteral("run");
const mode_t RunFolderMode = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;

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
    service.name = daemonServiceName(type);
    service.programPath = QCoreApplication::applicationFilePath();
    service.writableFolder = Global::rootDir().absolutePath();
    if (type == AppTypeTransport) {
        service.displayName = QStringLiteral("ormixRelay - Транспортная служба Ormix-Z v3");
        service.description = QStringLiteral(
            "Обеспечивает передачу данных между абонентами в сети на базе программного обеспечения Ormix-Z v3");
        service.account = RelayAccount;
        service.serialLines = true;
    } else {
        service.displayName = QStringLiteral("ormixGuard - Служба безопасности Ormix-Z v3");
        service.description = QStringLiteral("Обеспечивает работоспособность интерфейса программного обеспечения "
                                             "Ormix-Z v3 в условиях работы под СЗИ");
        service.capabilities = GuardCapabilities;
        service.localNetworkOnly = true;
    }
    return service;
}

// The relay's account, made when missing: its id in *id. Empty on success, else why not.
QString prepareAccount(const QString& account, uint* id)
{
    if (Platform::findAccount(account, id))
        return QString();
    const QString error = Platform::createSystemAccount(account, { SerialLinesGroup });
    if (!error.isEmpty() || !Platform::findAccount(account, id))
        return QStringLiteral("Can not create account %1. %2").arg(account, error);
    printOut(QStringLiteral("Account %1 has been created\n").arg(account));
    return QString();
}

// Root's "run/" of the tree, through the root folder's descriptor: made when missing,
// refused when another account owns it or may write it. Closed, with *error, when not.
Platform::FolderHandle openRunFolder(bool make, QString* error)
{
    const QString path = Global::runDir().absolutePath();
    const Platform::FolderHandle root = Global::openFolderAt(Global::rootDir().absolutePath());
    Platform::FolderHandle run = root.folder(RunFolderName);
    if (!run.isOpen() && errno == ENOENT) {
        if (!make)
            return run;
        run = root.makeFolder(RunFolderName, RunFolderMode);
        if (run.isOpen() && !run.setMode(RunFolderMode))
            run = Platform::FolderHandle();
    }
    struct stat info {};
    if (!run.isOpen() || !run.stat(&info)) {
        *error = QStringLiteral("Can not use %1. %2").arg(path, qt_error_string(errno));
        return Platform::FolderHandle();
    }
    if (info.st_uid != 0 || Platform::othersMayWrite(info)) {
        *error = QStringLiteral("%1 must belong to root and be writable by nobody else").arg(path);
        return Platform::FolderHandle();
    }
    return run;
}

// The daemon's own folder of "run/", for its single-instance socket: its account's
// alone (owner only), whoever had it before.
QString prepareDaemonFolder(const QString& name, uid_t owner)
{
    QString error;
    const Platform::FolderHandle run = openRunFolder(true, &error);
    if (!run.isOpen())
        return error;
    const QByteArray folderName = QFile::encodeName(name);
    Platform::FolderHandle folder = run.folder(folderName);
    if (!folder.isOpen() && errno == ENOENT)
        folder = run.makeFolder(folderName, S_IRWXU);
    if (!folder.isOpen() || !folder.setOwner(owner, gid_t(-1), S_IRWXU))
        return QStringLiteral("Can not give %1 to its service. %2")
            .arg(Global::runDir().absoluteFilePath(name), qt_error_string(errno));
    return QString();
}

// The daemon's own folder of "run/" root's again, when there is one: no folder of the
// tree stays with an account that may be removed after. What is in it stays; the lock
// of an instance still running holds.
void returnDaemonFolder(const QString& name)
{
    QString error;
    const Platform::FolderHandle run = openRunFolder(false, &error);
    const Platform::FolderHandle folder = run.isOpen() ? run.folder(QFile::encodeName(name)) : Platform::FolderHandle();
    if (folder.isOpen() && !folder.setOwner(0, gid_t(-1), S_IRWXU))
        Global::debug(QStringLiteral("main"), QStringLiteral("Не удалось вернуть каталог %1 root: %2")
                                                  .arg(Global::runDir().absoluteFilePath(name), qt_error_string(errno)));
}

// Why the service cannot be installed, before anything is changed; empty when it can.
// *exitCode gets the code.
QString installRefusal(const Platform::ServiceDescription& service, int* exitCode)
{
    const Platform::ServiceManagerResult manager = Platform::openServiceManager();
    if (manager.failure != Platform::ServiceManagerResult::NoFailure) {
        *exitCode = DaemonManagerFailed;
        return QStringLiteral("The unit folder %1 cannot be changed: %2")
            .arg(Platform::serviceUnitDir(), qt_error_string(manager.systemError));
    }
    *exitCode = DaemonCreateFailed;
    QString program;
    if (Platform::findService(service.name, &program)) {
        const QString unit = Platform::serviceUnitPath(service.name);
        if (program.isEmpty())
            return QStringLiteral("%1 exists already and names no program").arg(unit);
        return QStringLiteral("The unit %1 exists already, for %2%3")
            .arg(unit, program, program == service.programPath ? QStringLiteral(" (this program)") : QString());
    }
    QString error;
    openRunFolder(false, &error);
    return error;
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

bool isOwnedByUs(const struct stat& info)
{
    return info.st_uid == 0 || info.st_uid == ::geteuid();
}

// Why a patch must not run with our rights; empty when it may. Its entry itself and its
// folder, as held.
QString patchRefusal(const struct stat& patch, const struct stat& folder)
{
    if (!S_ISREG(patch.st_mode) || !(patch.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
        return QStringLiteral("это не обычный исполняемый файл");
    if (!isOwnedByUs(patch))
        return QStringLiteral("владелец файла не root и не пользователь службы");
    if (Platform::othersMayWrite(patch))
        return QStringLiteral("файл доступен для записи группе или остальным");
    if (!isOwnedByUs(folder))
        return QStringLiteral("владелец каталога не root и не пользователь службы");
    if (Platform::othersMayWrite(folder))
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

QString daemonServiceName(AppType type)
{
    switch (type) {
    case AppTypeTransport:
        return QStringLiteral("ormixRelay");
    case AppTypeSecurity:
        return QStringLiteral("ormixGuard");
    default:
        return QString();
    }
}

QString relayAccountName()
{
    return RelayAccount;
}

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

// The patch and its folder are looked at through the folder's descriptor: once they
// pass, only root or the daemon's own account could change what the path names.
bool daemon_startEmergencyPatch()
{
    ORMIX_TRACE;
    const QString folderPath = Global::emergencyPatchDir().absolutePath();
    const QString name = QCoreApplication::applicationName();
    const Platform::FolderHandle folder = Global::openFolderAt(folderPath);
    struct stat patch {};
    if (!folder.isOpen() || !folder.stat(QFile::encodeName(name), &patch))
        return false;
    // The running program's own file: an account that could swap it there already
    // chooses what runs.
    struct stat self {};
    if (::stat(QFile::encodeName(QCoreApplication::applicationFilePath()).constData(), &self) == 0
        && self.st_dev == patch.st_dev && self.st_ino == patch.st_ino)
        return false;
    const QString path = folderPath + QLatin1Char('/') + name;
    const QString source = QStringLiteral("main");
    struct stat folderInfo {};
    const QString refusal = folder.stat(&folderInfo) ? patchRefusal(patch, folderInfo) : qt_error_string(errno);
    if (!refusal.isEmpty()) {
        Global::debug(source, QStringLiteral("Экстренный патч %1 не запущен: %2").arg(path, refusal));
        return false;
    }
    Global::debug(source, QStringLiteral("\nЗапуск экстренного патча вместо себя\n"));
    if (!QProcess::startDetached(path, QStringList())) {
        Global::debug(source, QStringLiteral("Не удалось запустить экстренный патч %1").arg(path));
        return false;
    }
    return true;
}

bool daemon_runVerb(const QStringList& arguments, int* exitCode, TreePreparation prepareTree)
{
    ORMIX_TRACE;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString verb = verbOf(arguments.at(i));
        if (verb == QLatin1String("install")) {
            *exitCode = daemon_install(prepareTree);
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

int daemon_install(TreePreparation prepareTree)
{
    ORMIX_TRACE;
    if (const int refused = checkServiceChange())
        return refused;
    const Platform::ServiceDescription service = serviceDescription(appType());
    int exitCode = 0;
    QString error = installRefusal(service, &exitCode);
    uint owner = 0;
    if (error.isEmpty() && !service.account.isEmpty())
        error = prepareAccount(service.account, &owner);
    if (error.isEmpty())
        error = prepareDaemonFolder(service.name, uid_t(owner));
    if (!error.isEmpty()) {
        printOut(QStringLiteral("Can not install service. %1\n").arg(error));
        return exitCode ? exitCode : DaemonCreateFailed;
    }
    // A key that cannot be made is named; the unit is installed all the same, and the
    // daemon ends at its start with the same line until setup has mended the tree.
    if (prepareTree)
        prepareTree();
    const Platform::ServiceManagerResult result = Platform::installService(service);
    switch (result.failure) {
    case Platform::ServiceManagerResult::NoFailure:
        printOut(QStringLiteral("Service has been successfuly installed\n"));
        return 0;
    case Platform::ServiceManagerResult::ManagerFailed:
        printOut(QStringLiteral("Can not install service. The unit folder %1 cannot be changed: %2\n")
                     .arg(Platform::serviceUnitDir(), qt_error_string(result.systemError)));
        return DaemonManagerFailed;
    default:
        printOut(QStringLiteral("Can not install service. The unit %1 could not be written: %2\n")
                     .arg(Platform::serviceUnitPath(service.name), qt_error_string(result.systemError)));
        return DaemonCreateFailed;
    }
}

int daemon_remove()
{
    ORMIX_TRACE;
    if (const int refused = checkServiceChange())
        return refused;
    const QString name = serviceDescription(appType()).name;
    const Platform::ServiceManagerResult result = Platform::removeService(name);
    const QString error = qt_error_string(result.systemError);
    switch (result.failure) {
    case Platform::ServiceManagerResult::NoFailure:
        returnDaemonFolder(name);
        printOut(QStringLiteral("Service has been successfuly removed\n"));
        return 0;
    case Platform::ServiceManagerResult::ManagerFailed:
        printOut(QStringLiteral("Can not remove service. The unit folder %1 cannot be changed: %2\n")
                     .arg(Platform::serviceUnitDir(), error));
        return DaemonManagerFailed;
    case Platform::ServiceManagerResult::OpenFailed:
        printOut(QStringLiteral("Can not remove service. There is no unit %1: %2\n").arg(Platform::serviceUnitPath(name), error));
        return DaemonOpenFailed;
    default:
        printOut(QStringLiteral("Can not remove service. The unit %1 could not be deleted: %2\n")
                     .arg(Platform::serviceUnitPath(name), error));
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
