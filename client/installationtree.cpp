#include "installationtree.h"

#include "cipckey.h"
#include "folderhandle.h"
#include "globalfiledescriptors.h"
#include "globalfiles.h"
#include "globalpaths.h"
#include "useraccount.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace InstallationTree {

QString notATree(const QDir& root)
{
    for (const QString& folder : { QStringLiteral("bin"), QStringLiteral("settings"), QStringLiteral("data") }) {
        if (!QFileInfo(root.filePath(folder)).isDir())
            return QStringLiteral("Каталог %1 не является каталогом установки: в нем нет каталога %2")
                .arg(root.absolutePath(), folder);
    }
    return QString();
}

QString unreadableSettings()
{
    const QFileInfo folder(Global::settingsDir().absolutePath());
    // A folder that cannot be entered hides its files: they would look missing.
    if (folder.isDir() && !(folder.isReadable() && folder.isExecutable()))
        return QStringLiteral("Нет доступа к каталогу настроек %1").arg(folder.absoluteFilePath());
    for (const QString& path : { Global::settingsFilePath(), CIpcKey::filePath() }) {
        QFile file(path);
        if (file.exists() && !file.open(QIODevice::ReadOnly))
            return QStringLiteral("Не удалось прочитать файл настроек %1: %2").arg(path, file.errorString());
    }
    return QString();
}

QString settingsRefusal()
{
    if (Global::mayWriteSettings())
        return QString();
    const QString folder = Global::settingsDir().absolutePath();
    struct stat info {};
    if (::stat(QFile::encodeName(folder).constData(), &info) != 0 || info.st_uid == 0)
        return QStringLiteral("Изменять настройки в %1 может только root").arg(folder);
    const QString owner = Platform::accountName(info.st_uid);
    return QStringLiteral("Изменять настройки в %1 могут только root и владелец каталога, %2")
        .arg(folder, owner.isEmpty() ? QString::number(info.st_uid) : owner);
}

QStringList mendSettingsFolder(QString* error)
{
    const QString path = Global::settingsDir().absolutePath();
    const Platform::FolderHandle folder = Platform::FolderHandle::openTrusted(path);
    struct stat folderInfo {};
    QList<QByteArray> names;
    if (!folder.stat(&folderInfo) || !folder.entries(&names)) {
        *error = QStringLiteral("Каталог настроек %1 не прочитан: %2").arg(path, qt_error_string(errno));
        return QStringList();
    }
    QStringList mended;
    if ((folderInfo.st_mode & 07777) != Global::SettingsFolderMode) {
        if (!folder.setMode(Global::SettingsFolderMode))
            *error += QStringLiteral("%1: %2\n").arg(path, qt_error_string(errno));
        mended.append(path);
    }
    const mode_t mode = Global::settingsFileMode();
    for (const QByteArray& name : qAsConst(names)) {
        struct stat info {};
        if (!folder.stat(name, &info) || !S_ISREG(info.st_mode))
            continue;
        const bool ownerRight = info.st_uid == 0 || info.st_uid == folderInfo.st_uid;
        if (ownerRight && info.st_gid == folderInfo.st_gid && (info.st_mode & 07777) == mode)
            continue;
        const int fd = folder.openFile(name, O_RDONLY | O_NONBLOCK);
        const bool done = fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)
            && ::fchown(fd, ownerRight ? info.st_uid : ::geteuid(), folderInfo.st_gid) == 0 && ::fchmod(fd, mode) == 0;
        const int failure = errno;
        if (fd >= 0)
            ::close(fd);
        const QString file = QDir(path).filePath(QFile::decodeName(name));
        if (!done)
            *error += QStringLiteral("%1: %2\n").arg(file, qt_error_string(failure));
        mended.append(file);
    }
    return mended;
}

} // namespace InstallationTree
