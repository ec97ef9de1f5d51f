#include "csingleapplicationhelper.h"

#include "_cfunctiondebug.h"
#include "daemon.h"
#include "globaldebug.h"
#include "globalfiledescriptors.h"
#include "globalfiles.h"
#include "globalpaths.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const int Backlog = 50;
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
// why not. Root takes the folder of the daemon's account too, or of an account gone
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
    if (!folder->isOpen() && errno == ENOENT && isOwnFolder(run))
        *folder = run.makeFolder(folderName, S_IRWXU);
    struct stat info {};
    if (!folder->isOpen() || !folder->stat(&info))
        return QStringLiteral("каталог %1 недоступен: %2").arg(path, qt_error_string(errno));
    if (info.st_uid != ::geteuid() && ::geteuid() != 0)
        return QStringLiteral("каталог %1 принадлежит не учетной записи демона").arg(path);
    if (Platform::othersMayWrite(info, info.st_uid))
        return QStringLiteral("каталог %1 доступен для записи другим учетным записям").arg(path);
    return QString();
}

// The lock file of the folder, opened to be locked and never written: whoever made it,
// only a regular file with no other name is taken, and what stands there is looked at
// before it is opened (without waiting), as opening a device may act on it. -1 with
// *error when not.
int openLockFile(const Platform::FolderHandle& folder, QString* error)
{
    struct stat info {};
    if (folder.stat(LockName, &info) && !S_ISREG(info.st_mode)) {
        *error = QStringLiteral("на месте файла %1 не обычный файл").arg(QFile::decodeName(LockName));
        return -1;
    }
    const int fd = folder.openFile(LockName, O_RDONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, LockMode);
    if (fd < 0) {
        *error = QStringLiteral("файл %1 не открыт: %2").arg(QFile::decodeName(LockName), qt_error_string(errno));
        return -1;
    }
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
        ::close(fd);
        *error = QStringLiteral("файл %1 не обычный файл с одним именем").arg(QFile::decodeName(LockName));
        return -1;
    }
    return fd;
}

// The socket's name as the kernel reaches it through the held folder: no name of the
// way there is looked up again.
QByteArray socketAddress(const Platform::FolderHandle& folder, const QByteArray& name)
{
    return "/proc/self/fd/" + QByteArray::number(folder.descriptor()) + '/' + name;
}

// A listening socket bound at address; -1 with errno set.
int bindListening(const QByteArray& address)
{
    sockaddr_un socketAddress {};
    socketAddress.sun_family = AF_UNIX;
    if (size_t(address.size()) >= sizeof(socketAddress.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(socketAddress.sun_path, address.constData(), size_t(address.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&socketAddress), sizeof(socketAddress)) == 0 && ::listen(fd, Backlog) == 0)
        return fd;
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}

} // namespace

CSingleApplicationHelper::CSingleApplicationHelper(QObject* parent)
    : QObject(parent)
{
    ORMIX_TRACE;
    daemonsProtection();
}

CSingleApplicationHelper::~CSingleApplicationHelper()
{
    if (m_socket >= 0) {
        m_notifier.reset();
        ::close(m_socket);
        struct stat info {};
        if (m_folder.stat(m_name, &info) && S_ISSOCK(info.st_mode) && info.st_ino == m_socketInode)
            m_folder.remove(m_name);
    }
    if (m_lock >= 0)
        ::close(m_lock);
}

bool CSingleApplicationHelper::mayStart() const
{
    return m_lock >= 0 || m_unguarded;
}

void CSingleApplicationHelper::daemonsProtection()
{
    ORMIX_TRACE;
    // A program of no known type ends at once, before it would need the guard.
    const QString folderName = daemonServiceName(appType());
    if (folderName.isEmpty()) {
        m_unguarded = true;
        return;
    }
    bool anotherInstance = false;
    QString failure = lock(folderName, &anotherInstance);
    if (anotherInstance)
        return;
    m_unguarded = !failure.isEmpty();
    if (failure.isEmpty())
        failure = listen();
    if (!failure.isEmpty())
        Global::debug(Source, QStringLiteral("Не удалось запустить локальный сервер для защиты от повторного запуска. %1").arg(failure));
}

QString CSingleApplicationHelper::lock(const QString& folderName, bool* anotherInstance)
{
    const QString folderError = openDaemonFolder(folderName, &m_folder);
    if (!folderError.isEmpty())
        return folderError;
    QString error;
    const int fd = openLockFile(m_folder, &error);
    if (fd < 0)
        return error;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        m_lock = fd;
        return QString();
    }
    const int lockError = errno;
    ::close(fd);
    *anotherInstance = lockError == EWOULDBLOCK;
    return qt_error_string(lockError);
}

// With the lock held no other instance is between its bind and its listen: whatever
// has the socket's name is left of one gone.
QString CSingleApplicationHelper::listen()
{
    m_name = QFile::encodeName(Global::safeFileName(QCoreApplication::applicationName()));
    m_folder.remove(m_name);
    m_socket = bindListening(socketAddress(m_folder, m_name));
    struct stat info {};
    if (m_socket < 0 || !m_folder.stat(m_name, &info)) {
        const QString error = qt_error_string(errno);
        if (m_socket >= 0)
            ::close(m_socket);
        m_socket = -1;
        return error;
    }
    m_socketInode = info.st_ino;
    m_notifier = std::make_unique<QSocketNotifier>(m_socket, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &CSingleApplicationHelper::onNewConnection);
    return QString();
}

// Nobody reads what a second instance sends: its connection is dropped at once, so
// that repeated attempts do not pile up open sockets.
void CSingleApplicationHelper::onNewConnection()
{
    for (;;) {
        const int connection = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection < 0)
            return;
        emit activateApp();
        ::close(connection);
    }
}
