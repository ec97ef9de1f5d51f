/*
 * Installs, finds and removes systemd unit files and sends state to the manager's notify socket.
 * installService writes the text of unitText and confinement, with values escaped for specifiers,
 * variables and quotes, creating the file exclusively and removing it again when the write fails.
 * openUnitDir is the shared check of install, remove and openServiceManager: the unit folder must
 * exist, be a folder and let this thread write and search it. findService reads the program back
 * from ExecStart= by undoing quotedCommand's escaping. notifyServiceManager sends one datagram to
 * the address in NOTIFY_SOCKET.
 */
#include "servicemanager.h"

#include "accountaccess.h"

#include <QFile>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Platform {
namespace {

// Read by both isManagedService and notifyServiceManager.
const char NotifySocketVariable[] = "NOTIFY_SOCKET";

// Far more than a unit this system writes.
const qint64 MaxUnitSize = 64 * 1024;

// Specifiers ('%') and variables ('$') would be expanded by the manager.
QString escapedValue(QString text)
{
    // Doubling keeps specifiers literal: "50%" becomes "50%%".
    return text.replace(QLatin1Char('%'), QStringLiteral("%%"));
}

QString quotedPath(const QString& path)
{
    QString text = escapedValue(path);
    // Backslashes are doubled before quotes are escaped, so the backslash added for a quote is not
    // doubled again: a"b becomes "a\"b".
    text.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// A command line also expands variables.
QString quotedCommand(const QString& path)
{
    // '$' is doubled after quoting, inside the quotes: /opt/$x becomes "/opt/$$x".
    return quotedPath(path).replace(QLatin1Char('$'), QStringLiteral("$$"));
}

bool isBelow(const QString& path, const QString& folder)
{
    // The added slash keeps /homeless from counting as below /home; a folder is not below itself.
    return path.startsWith(folder + QLatin1Char('/'));
}

// Home folders are hidden unless the daemon's own folder lies among them; then they
// are only read-only, but for that folder.
QString homeProtection(const QString& writableFolder)
{
    // A writable folder under any of these makes homes read-only, so ReadWritePaths can still
    // reach it; anywhere else homes are hidden.
    for (const char* home : { "/home", "/root", "/run/user" }) {
        if (isBelow(writableFolder, QLatin1String(home)))
            return QStringLiteral("read-only");
    }
    return QStringLiteral("yes");
}

QString confinement(const ServiceDescription& service)
{
    QString text;
    // No account leaves User= out, so the manager's default account runs the service.
    if (!service.account.isEmpty())
        text += QStringLiteral("User=%1\n").arg(service.account);
    // Files the service creates get no rights for others.
    text += QStringLiteral("UMask=0007\n");
    // No capabilities gives an empty bounding set plus NoNewPrivileges; with capabilities listed,
    // NoNewPrivileges is left out.
    if (service.capabilities.isEmpty())
        text += QStringLiteral("CapabilityBoundingSet=\nNoNewPrivileges=yes\n");
    else
        text += QStringLiteral("CapabilityBoundingSet=%1\n").arg(service.capabilities.join(QLatin1Char(' ')));
    // Everything is read-only except the quoted writable folder, which also picks the ProtectHome
    // value.
    text += QStringLiteral("ProtectSystem=strict\n"
                           "ReadWritePaths=%1\n"
                           "ProtectHome=%2\n"
                           "PrivateTmp=yes\n")
                .arg(quotedPath(service.writableFolder), homeProtection(service.writableFolder));
    // Serial lines allow only these three tty device groups; otherwise devices are private.
    if (service.serialLines)
        text += QStringLiteral("DevicePolicy=closed\n"
                               "DeviceAllow=char-ttyS rw\n"
                               "DeviceAllow=char-ttyUSB rw\n"
                               "DeviceAllow=char-ttyACM rw\n");
    else
        text += QStringLiteral("PrivateDevices=yes\n");
    text += QStringLiteral("ProtectKernelTunables=yes\n"
                           "ProtectKernelModules=yes\n"
                           "ProtectKernelLogs=yes\n"
                           "ProtectControlGroups=yes\n"
                           "ProtectClock=yes\n"
                           "ProtectHostname=yes\n"
                           "ProtectProc=invisible\n"
                           "PrivateMounts=yes\n"
                           "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n");
    // Limits IP traffic to loopback addresses.
    if (service.localNetworkOnly)
        text += QStringLiteral("IPAddressAllow=localhost\nIPAddressDeny=any\n");
    text += QStringLiteral("RestrictNamespaces=yes\n"
                           "RestrictRealtime=yes\n"
                           "RestrictSUIDSGID=yes\n"
                           "LockPersonality=yes\n"
                           "SystemCallFilter=@system-service\n"
                           "SystemCallArchitectures=native\n");
    return text;
}

bool hasControlCharacters(const ServiceDescription& service)
{
    // Every value that lands in the unit is checked; a line break in one would start a new line of
    // the file.
    for (const QString& text : { service.displayName, service.description, service.programPath, service.account,
                                 service.writableFolder, service.capabilities.join(QLatin1Char(' ')) }) {
        for (const QChar c : text) {
            // Other_Control includes \n, \r and \t.
            if (c.category() == QChar::Other_Control)
                return true;
        }
    }
    return false;
}

// KillMode=process: an emergency patch started by the daemon outlives it.
QByteArray unitText(const ServiceDescription& service)
{
    // An empty display name falls back to the service name for Description=.
    const QString displayName = service.displayName.isEmpty() ? service.name : service.displayName;
    // The description sits in a comment line, so it is not escaped; confinement's lines each end
    // in a newline, so %4 needs no separator.
    const QString text = QStringLiteral("[Unit]\n"
                                        "# %1\n"
                                        "Description=%2\n"
                                        "\n"
                                        "[Service]\n"
                                        "Type=notify\n"
                                        "ExecStart=%3\n"
                                        "KillMode=process\n"
                                        "Restart=no\n"
                                        "%4"
                                        "\n"
                                        "[Install]\n"
                                        "WantedBy=multi-user.target\n")
                             .arg(service.description, escapedValue(displayName), quotedCommand(service.programPath),
                                  confinement(service));
    return text.toUtf8();
}

int writeAllTo(int fd, const QByteArray& data)
{
    qint64 done = 0;
    // write may take fewer bytes than asked, hence the loop; EINTR retries, any other error
    // returns its errno, 0 means all written.
    while (done < data.size()) {
        const ssize_t written = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return errno;
        done += written;
    }
    return 0;
}

ServiceManagerResult failed(ServiceManagerResult::Failure failure, int error)
{
    ServiceManagerResult result;
    result.failure = failure;
    result.systemError = error;
    return result;
}

// The counterpart of opening the service control manager: the unit folder must be a
// folder we may change.
int openUnitDir()
{
    const QByteArray dir = QFile::encodeName(serviceUnitDir());
    struct stat info {};
    if (::stat(dir.constData(), &info) != 0)
        return errno;
    if (!S_ISDIR(info.st_mode))
        return ENOTDIR;
    // Write is needed to create or unlink units, search to reach them; on refusal the errno left
    // by threadMay is returned.
    return AccountAccess::threadMay(AT_FDCWD, dir.constData(), W_OK | X_OK) ? 0 : errno;
}

// The program of an ExecStart= value as quotedCommand writes it, or its first word.
QString commandProgram(const QString& value)
{
    // Unquoted: the first space-separated word, skipping leading spaces.
    if (!value.startsWith(QLatin1Char('"')))
        return value.section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty);
    QString program;
    for (int i = 1; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c == QLatin1Char('"'))
            break;
        // Undoes quotedPath: \x gives x, %% and $$ give one character, the first unescaped quote
        // ends it; "/opt/a$$b\"c" reads /opt/a$b"c.
        if (c == QLatin1Char('\\') && i + 1 < value.size())
            program += value.at(++i);
        else if ((c == QLatin1Char('%') || c == QLatin1Char('$')) && i + 1 < value.size() && value.at(i + 1) == c)
            program += value.at(i++);
        else
            program += c;
    }
    return program;
}

} // namespace

QString serviceUnitPath(const QString& name)
{
    return serviceUnitDir() + QLatin1Char('/') + name + QStringLiteral(".service");
}

QString serviceUnitDir()
{
    const QString overridden = qEnvironmentVariable("ORMIX_UNIT_DIR");
    // An empty variable counts as unset, giving /etc/systemd/system.
    return overridden.isEmpty() ? QStringLiteral("/etc/systemd/system") : overridden;
}

ServiceManagerResult openServiceManager()
{
    const int error = openUnitDir();
    // Only checks the folder, so a success holds no handle to release.
    return error ? failed(ServiceManagerResult::ManagerFailed, error) : ServiceManagerResult();
}

ServiceManagerResult installService(const ServiceDescription& service)
{
    if (const int error = openUnitDir())
        return failed(ServiceManagerResult::ManagerFailed, error);
    if (hasControlCharacters(service))
        return failed(ServiceManagerResult::CreateFailed, EINVAL);
    const QByteArray path = QFile::encodeName(serviceUnitPath(service.name));
    // O_EXCL fails with EEXIST when a unit of that name exists, so an install never replaces one;
    // the umask may still clear bits of 0644.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return failed(ServiceManagerResult::CreateFailed, errno);
    int error = writeAllTo(fd, unitText(service));
    // A close error counts only when writing succeeded, keeping the first error.
    if (::close(fd) != 0 && !error)
        error = errno;
    if (error) {
        ::unlink(path.constData());
        return failed(ServiceManagerResult::CreateFailed, error);
    }
    return ServiceManagerResult();
}

bool findService(const QString& name, QString* program)
{
    program->clear();
    const QString path = serviceUnitPath(name);
    struct stat info {};
    // lstat judges the entry itself: missing means not found, while a link or other non-regular
    // entry is found with an empty program.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    QFile unit(path);
    if (!S_ISREG(info.st_mode) || !unit.open(QIODevice::ReadOnly))
        return true;
    // Only the first MaxUnitSize bytes are searched, and only the first ExecStart= line counts.
    for (const QByteArray& line : unit.read(MaxUnitSize).split('\n')) {
        const QString text = QString::fromUtf8(line).trimmed();
        if (text.startsWith(QLatin1String("ExecStart="))) {
            *program = commandProgram(text.mid(int(qstrlen("ExecStart="))));
            break;
        }
    }
    return true;
}

ServiceManagerResult removeService(const QString& name)
{
    if (const int error = openUnitDir())
        return failed(ServiceManagerResult::ManagerFailed, error);
    const QByteArray path = QFile::encodeName(serviceUnitPath(name));
    struct stat info {};
    // A missing unit is OpenFailed, so callers can tell it from a refused unlink.
    if (::lstat(path.constData(), &info) != 0)
        return failed(ServiceManagerResult::OpenFailed, errno);
    if (::unlink(path.constData()) != 0)
        return failed(ServiceManagerResult::DeleteFailed, errno);
    return ServiceManagerResult();
}

bool isManagedService()
{
    return !qgetenv(NotifySocketVariable).isEmpty();
}

int notifyServiceManager(const QByteArray& state)
{
    const QByteArray address = qgetenv(NotifySocketVariable);
    sockaddr_un peer {};
    peer.sun_family = AF_UNIX;
    // Only a path ('/') or abstract name ('@') of at least two characters is accepted.
    if (address.size() < 2 || (address.at(0) != '/' && address.at(0) != '@'))
        return EAFNOSUPPORT;
    // No terminating zero is needed: the length passed below bounds the address, so a name filling
    // sun_path exactly fits.
    if (size_t(address.size()) > sizeof(peer.sun_path))
        return ENAMETOOLONG;
    std::memcpy(peer.sun_path, address.constData(), size_t(address.size()));
    if (peer.sun_path[0] == '@')
        peer.sun_path[0] = '\0'; // a name in the abstract namespace
    // Counts only the bytes used, so an abstract name gets no trailing zeros: "@x" gives the
    // family's size plus 2.
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(address.size()));

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    const ssize_t sent = ::sendto(fd, state.constData(), size_t(state.size()), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&peer), length);
    // A short send is reported as EMSGSIZE.
    const int error = sent == state.size() ? 0 : (sent < 0 ? errno : EMSGSIZE);
    ::close(fd);
    return error;
}

} // namespace Platform
