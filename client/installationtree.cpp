#include "installationtree.h"

#include "accountaccess.h"
#include "cipcdaemonidentity.h"
#include "cipckey.h"
#include "csettingsfile.h"
#include "daemon.h"
#include "folderhandle.h"
#include "globalfiledescriptors.h"
#include "globalfiles.h"
#include "globalpaths.h"
#include "peeridentity.h"
#include "useraccount.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The relay runs under the account its folder of "run/" was given to (by install, for
// its unit, or by hand), whatever it is called; without one, under install's account
// when that exists.
bool relayAccount(uint* userId)
{
    if (CIpcDaemonIdentity::serviceAccount(daemonServiceName(AppTypeTransport), userId) && *userId != 0)
        return true;
    return Platform::findAccount(relayAccountName(), userId);
}

// An account without a name in the account database is given by its number.
QString accountText(uint userId)
{
    const QString name = Platform::accountName(userId);
    return name.isEmpty() ? QString::number(userId) : name;
}

} // namespace

namespace InstallationTree {

QString notATree(const QDir& root)
{
    for (const QString& folder : { QStringLiteral("bin"), QStringLiteral("settings"), QStringLiteral("data") }) {
        if (!Global::openFolderAt(root.filePath(folder)).isOpen())
            return QStringLiteral("Каталог %1 не является каталогом установки: в нем нет каталога %2")
                .arg(root.absolutePath(), folder);
    }
    return QString();
}

// Through the folder's descriptor, as the settings are read: a pipe or device at a
// name is never opened (an open would wait for a writer), a link never followed.
QString unreadableSettings()
{
    const QString path = Global::settingsDir().absolutePath();
    const Platform::FolderHandle held = Global::openFolderAt(path);
    // A folder that cannot be entered hides its files: they would look missing.
    if (held.isOpen() && !held.mayAccess(R_OK | X_OK)) {
        struct stat info {};
        const QString why = held.stat(&info) ? CSettingsFile::groupRefusal(info, path) : QString();
        return QStringLiteral("Нет доступа к каталогу настроек %1%2").arg(path, why.isEmpty() ? QString() : QStringLiteral(": ") + why);
    }
    for (const QString& file : { Global::settingsFilePath(), CIpcKey::filePath() }) {
        QString refusal;
        const int fd = held.isOpen()
            ? held.open(QFile::encodeName(QFileInfo(file).fileName()), O_RDONLY, Platform::FolderHandle::Expected(), &refusal)
            : -1;
        if (fd >= 0)
            ::close(fd);
        else if (held.isOpen() && errno != ENOENT)
            return QStringLiteral("Не удалось прочитать файл настроек %1: %2").arg(file, refusal);
    }
    return QString();
}

QString settingsRefusal()
{
    if (Global::mayWriteSettings())
        return QString();
    const QString folder = Global::settingsDir().absolutePath();
    struct stat info {};
    if (!Global::openFolderAt(folder).stat(&info) || info.st_uid == 0)
        return QStringLiteral("Изменять настройки в %1 может только root").arg(folder);
    return QStringLiteral("Изменять настройки в %1 могут только root и владелец каталога, %2")
        .arg(folder, accountText(info.st_uid));
}

QStringList groupAdvice(int levels)
{
    QStringList lines;
    const auto groupOf = [&lines](const Platform::FolderHandle& folder, const QString& path, gid_t* group) {
        struct stat info {};
        if (!folder.stat(&info))
            return false;
        *group = info.st_gid;
        if (*group == 0)
            lines << QStringLiteral("%1 в группе root: там работает только root. Оператору, который не root, и учетной "
                                    "записи транспорта нужна группа этого каталога: chgrp ГРУППА %1, затем снова "
                                    "ormixClient setup")
                         .arg(path);
        return *group != 0;
    };
    uint relay = 0;
    const bool relayKnown = relayAccount(&relay);
    const QVector<uint> has = relayKnown ? Platform::userGroupIds(relay) : QVector<uint>();
    QStringList missing;
    // The relay reads the settings and writes every level's tree: a folder's group counts
    // as missing only where the kernel would refuse the account (an access control list
    // may give it what the group would).
    const auto need = [&](const Platform::FolderHandle& folder, gid_t group, int rights) {
        if (relayKnown && !Platform::AccountAccess::permits(folder, relay, has, rights)
            && !missing.contains(Global::groupText(group)))
            missing << Global::groupText(group);
    };
    gid_t settings = 0;
    const QString settingsPath = Global::settingsDir().absolutePath();
    const Platform::FolderHandle settingsFolder = Global::openFolderAt(settingsPath);
    const bool shared = groupOf(settingsFolder, settingsPath, &settings);
    if (shared)
        need(settingsFolder, settings, R_OK | X_OK);
    for (int level = 0; level < levels; ++level) {
        gid_t group = 0;
        const QDir tree = Global::levelDataDir(level);
        const Platform::FolderHandle levelFolder = Global::openDataFolder(tree);
        if (!groupOf(levelFolder, tree.absolutePath(), &group))
            continue;
        need(levelFolder, group, W_OK | X_OK);
        if (shared)
            lines << QStringLiteral("Оператор уровня %1 входит в группы %2 и %3 и ни в одну группу другого уровня: "
                                    "usermod -a -G %2,%3 ИМЯ")
                         .arg(level)
                         .arg(Global::groupText(settings), Global::groupText(group));
    }
    if (!relayKnown)
        return lines;
    if (!missing.isEmpty())
        lines << QStringLiteral("Учетной записи транспорта %1 не хватает групп %2: usermod -a -G %2 %1")
                     .arg(accountText(relay), missing.join(QLatin1Char(',')));
    return lines;
}

} // namespace InstallationTree
