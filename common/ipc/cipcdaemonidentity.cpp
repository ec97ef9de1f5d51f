/*
 * Answers, from what the kernel reports, which account is at the other end of a local socket or
 * holds a port, and whether to admit or log that account. serviceAccount trusts an account only
 * through a root-owned run folder. foreignListener relies on it to accept a daemon not running as
 * root.
 */
#include "cipcdaemonidentity.h"

#include "folderhandle.h"
#include "globalfiledescriptors.h"
#include "globalpaths.h"
#include "peeridentity.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QMutex>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const qint64 RefusalLogInterval = 60000;
// Beyond this many accounts refused within a minute, the others go unlogged.
const int MaxLoggedAccounts = 256;

QMutex g_refusalMutex;

QString accountText(uint userId)
{
    return QStringLiteral("%1 (uid %2)").arg(Platform::userNameOf(userId)).arg(userId);
}

} // namespace

bool CIpcDaemonIdentity::mayUseDaemons(uint userId, int writableLevels)
{
    return userId == 0 || writableLevels != 0;
}

bool CIpcDaemonIdentity::refusalToLog(uint userId)
{
    static QHash<uint, qint64> lastLogged;
    static QElapsedTimer clock;
    QMutexLocker lock(&g_refusalMutex);
    if (!clock.isValid())
        clock.start();
    const qint64 now = clock.elapsed();
    auto it = lastLogged.begin();
    // Entries a minute old or more are dropped first, so MaxLoggedAccounts counts only recent
    // accounts. For example, an account logged at 10000 ms may be logged again from 70000 ms.
    while (it != lastLogged.end()) {
        if (now - it.value() >= RefusalLogInterval)
            it = lastLogged.erase(it);
        else
            ++it;
    }
    if (lastLogged.contains(userId) || lastLogged.size() >= MaxLoggedAccounts)
        return false;
    lastLogged.insert(userId, now);
    return true;
}

bool CIpcDaemonIdentity::serviceAccount(const QString& serviceFolder, uint* userId)
{
    const Platform::FolderHandle run = Global::openFolderAt(Global::runDir().absolutePath());
    struct stat info {};
    // The run folder itself must be root's and not writable by others, since any account that
    // could write it could create the service folder under its own ownership.
    if (!run.isOpen() || !run.stat(&info) || info.st_uid != 0 || Platform::othersMayWrite(info))
        return false;
    // The service folder may be writable by its owner but by no other account. That owner becomes
    // the daemon's account.
    if (!run.stat(QFile::encodeName(serviceFolder), &info) || !S_ISDIR(info.st_mode) || Platform::othersMayWrite(info, info.st_uid))
        return false;
    *userId = uint(info.st_uid);
    return true;
}

QString CIpcDaemonIdentity::foreignListener(qintptr descriptor, const QString& serviceFolder)
{
    uint owner = 0;
    if (!Platform::tcpPeerOwner(descriptor, &owner))
        return QStringLiteral("не удалось узнать у системы, чей сокет слушает порт");
    // Root and this process's own account pass at once; only other owners need the service-folder
    // check.
    if (owner == 0 || owner == uint(::geteuid()))
        return QString();
    uint daemon = 0;
    if (!serviceFolder.isEmpty() && serviceAccount(serviceFolder, &daemon) && daemon == owner)
        return QString();
    return QStringLiteral("порт слушает не служба, а учетная запись %1").arg(accountText(owner));
}

QString CIpcDaemonIdentity::portHolder(quint16 port)
{
    uint owner = 0;
    if (!Platform::tcpListenerOwner(port, &owner))
        return QString();
    return QStringLiteral("Порт занят учетной записью %1").arg(accountText(owner));
}
