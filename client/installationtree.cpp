#include "installationtree.h"

#include "cipckey.h"
#include "globalpaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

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

} // namespace InstallationTree
