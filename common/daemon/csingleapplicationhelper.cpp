#include "csingleapplicationhelper.h"

#include "_cfunctiondebug.h"
#include "daemon.h"
#include "globaldebug.h"
#include "globalfiles.h"
#include "globalpaths.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocalSocket>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const int ProbeTimeoutMs = 300;
const int Backlog = 50;
const QString Source = QStringLiteral("CSingleApplicationHelper");

bool isWritableByOthers(const struct stat& info)
{
    return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// A folder this account may make its own folder in: its own, and nobody else's to write.
bool isOwnFolder(const Platform::FolderHandle& folder)
{
    struct stat info {};
    return folder.stat(&info) && info.st_uid == ::geteuid() && !isWritableByOthers(info);
}

// The daemon's folder of "run/", held in *folder. Empty when it may hold the socket,
// else why not.
QString openDaemonFolder(const QString& name, Platform::FolderHandle* folder)
{
    const QString runPath = Global::runDir().absolutePath();
    const Platform::FolderHandle run = Platform::FolderHandle::openTrusted(runPath);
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
    if (info.st_uid != ::geteuid())
        return QStringLiteral("каталог %1 принадлежит не учетной записи демона").arg(path);
    if (isWritableByOthers(info))
        return QStringLiteral("каталог %1 доступен для записи другим учетным записям").arg(path);
    return QString();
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
    const QStringList arguments = QCoreApplication::arguments();
    for (QString argument : arguments) {
        argument.remove(QLatin1Char('-')).remove(QLatin1Char('/')).remove(QLatin1Char('\\'));
        if (argument.toLower() == QLatin1String("dev")) {
            m_developmentMode = true;
            return;
        }
    }
    daemonsProtection();
}

CSingleApplicationHelper::~CSingleApplicationHelper()
{
    if (m_socket < 0)
        return;
    m_notifier.reset();
    ::close(m_socket);
    struct stat info {};
    if (m_folder.stat(m_name, &info) && S_ISSOCK(info.st_mode) && info.st_ino == m_socketInode)
        m_folder.remove(m_name);
}

bool CSingleApplicationHelper::mayStart() const
{
    return m_socket >= 0 || m_listenFailed || m_developmentMode;
}

void CSingleApplicationHelper::daemonsProtection()
{
    ORMIX_TRACE;
    // A program of no known type ends at once, before it would need the guard.
    const QString folderName = daemonServiceName(appType());
    if (folderName.isEmpty()) {
        m_listenFailed = true;
        return;
    }
    bool anotherInstance = false;
    const QString failure = listen(folderName, &anotherInstance);
    if (anotherInstance || failure.isEmpty())
        return;
    Global::debug(Source, QStringLiteral("Не удалось запустить локальный сервер для защиты от повторного запуска. %1").arg(failure));
    m_listenFailed = true;
}

QString CSingleApplicationHelper::listen(const QString& folderName, bool* anotherInstance)
{
    const QString folderError = openDaemonFolder(folderName, &m_folder);
    if (!folderError.isEmpty())
        return folderError;
    m_name = QFile::encodeName(Global::safeFileName(QCoreApplication::applicationName()));
    const QByteArray address = socketAddress(m_folder, m_name);

    QLocalSocket probe;
    probe.connectToServer(QFile::decodeName(address), QIODevice::ReadWrite);
    if (probe.waitForConnected(ProbeTimeoutMs)) {
        *anotherInstance = true;
        return QString();
    }
    // A refused probe finds the socket of an instance that was killed; anything else
    // may be a live server that we must not take the name from.
    const QLocalSocket::LocalSocketError probeError = probe.error();
    if (probeError == QLocalSocket::ConnectionRefusedError)
        m_folder.remove(m_name);
    else if (probeError != QLocalSocket::ServerNotFoundError)
        return probe.errorString();

    m_socket = bindListening(address);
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
