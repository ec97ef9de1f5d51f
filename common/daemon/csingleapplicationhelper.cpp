#include "csingleapplicationhelper.h"

#include "_cfunctiondebug.h"
#include "daemon.h"
#include "filelocks.h"
#include "globaldebug.h"
#include "globalfiledescriptors.h"
#include "globalpaths.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString Source = QStringLiteral("CSingleApplicationHelper");
const QByteArray LockName = QByteArrayLiteral("instance.lock");
// Readable by every account: a lock root made in the folder of the daemon's account
// serves the account's own starts too. Nobody writes it.
const mode_t LockMode = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;

// A folder this account may make its own folder in: its own, and nobody else's to write.
bool isOwnFolder(const Platform::FolderHandle& folder)
{
    struct stat info {};
    return folder.stat(&info) && info.st_uid == ::geteuid() && !Platform::othersMayWrite(info);
}

// The daemon's folder of "run/", held in *folder. Empty when it may hold the lock, else
// why not. Starts at once on a tree without it all make it, and all hold the one that
// was made. Root takes the folder of the daemon's account too, or of an account gone
// since: what it does there cannot follow a name.
QString openDaemonFolder(const QString& name, Platform::FolderHandle* folder)
{
    const QString runPath = Global::runDir().absolutePath();
    const Platform::FolderHandle run = Global::openFolderAt(runPath);
    if (!run.isOpen())
        return QStringLiteral("каталог %1 недоступен: %2").arg(runPath, qt_error_string(errno));
    const QString path = runPath + QLatin1Char('/') + name;
    const QByteArray folderName = QFile::encodeName(name);
    *folder = run.folder(folderName);
    if (!folder->isOpen() && errno == ENOENT && isOwnFolder(run)) {
        *folder = run.makeFolder(folderName, S_IRWXU);
        if (!folder->isOpen() && errno == EEXIST)
            *folder = run.folder(folderName);
    }
    struct stat info {};
    if (!folder->isOpen() || !folder->stat(&info))
        return QStringLiteral("каталог %1 недоступен: %2").arg(path, qt_error_string(errno));
    if (info.st_uid != ::geteuid() && ::geteuid() != 0)
        return QStringLiteral("каталог %1 принадлежит не учетной записи демона").arg(path);
    if (Platform::othersMayWrite(info, info.st_uid))
        return QStringLiteral("каталог %1 доступен для записи другим учетным записям").arg(path);
    return QString();
}

} // namespace

CSingleApplicationHelper::CSingleApplicationHelper()
{
    ORMIX_TRACE;
    daemonsProtection();
}

CSingleApplicationHelper::~CSingleApplicationHelper()
{
    if (m_lock >= 0)
        ::close(m_lock);
}

bool CSingleApplicationHelper::isHeld(const QString& folderName)
{
    const Platform::FolderHandle run = Global::openFolderAt(Global::runDir().absolutePath());
    struct stat info {};
    return run.folder(QFile::encodeName(folderName)).stat(LockName, &info) && S_ISREG(info.st_mode)
        && Platform::hasFlock(info);
}

void CSingleApplicationHelper::daemonsProtection()
{
    ORMIX_TRACE;
    const QString folderName = daemonServiceName(appType());
    if (folderName.isEmpty())
        return;
    bool anotherInstance = false;
    const QString failure = lock(folderName, &anotherInstance);
    if (anotherInstance) {
        m_refusal = DaemonAnotherInstance;
    } else if (!failure.isEmpty()) {
        m_refusal = DaemonFolderFailed;
        Global::debug(Source, QStringLiteral("Не удалось защититься от повторного запуска, демон не запущен. %1").arg(failure));
    }
}

// The lock file is opened to be locked and never written: whoever made it, only a
// regular file with one name is taken, and what stands there is looked at before it is
// opened (without waiting), as opening a device may act on it.
QString CSingleApplicationHelper::lock(const QString& folderName, bool* anotherInstance)
{
    const QString folderError = openDaemonFolder(folderName, &m_folder);
    if (!folderError.isEmpty())
        return folderError;
    QString refusal;
    const int fd = m_folder.open(LockName, O_RDONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, Platform::FolderHandle::Expected(),
                                 &refusal, nullptr, LockMode);
    if (fd < 0)
        return QStringLiteral("файл %1 не открыт: %2").arg(QFile::decodeName(LockName), refusal);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        m_lock = fd;
        return QString();
    }
    const int lockError = errno;
    ::close(fd);
    *anotherInstance = lockError == EWOULDBLOCK;
    return qt_error_string(lockError);
}
