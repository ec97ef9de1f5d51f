#include "cpeeraccess.h"

#include "cpinnedpath.h"
#include "globalpaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace {

const QString KeyFileName = QStringLiteral("ipc.key");

QString canonical(const QString& path)
{
    return QFileInfo(path).canonicalFilePath();
}

// The canonical form of a folder that may not exist yet: the deepest existing
// ancestor resolved, the missing rest (which holds no links) appended.
QString canonicalFolder(const QStringList& parts)
{
    for (int existing = parts.size(); existing >= 0; --existing) {
        const QString prefix = QLatin1Char('/') + parts.mid(0, existing).join(QLatin1Char('/'));
        const QString resolved = canonical(prefix);
        if (resolved.isEmpty())
            continue;
        QStringList rest = parts.mid(existing);
        if (rest.isEmpty())
            return resolved;
        return (resolved == QLatin1String("/") ? QString() : resolved) + QLatin1Char('/') + rest.join(QLatin1Char('/'));
    }
    return QString();
}

} // namespace

CPeerAccess::CPeerAccess(uint userId, const QVector<uint>& groupIds)
    : m_userId(userId)
    , m_groupIds(groupIds)
{
    for (int level = 0; level <= 3; ++level) {
        if (mayWriteFolder(Global::levelDataDir(level).absolutePath())) {
            m_level = level;
            break;
        }
    }
}

QList<int> CPeerAccess::readableLevels() const
{
    QList<int> levels;
    const int highest = m_userId == 0 ? 3 : m_level;
    for (int level = 0; level <= highest; ++level)
        levels.append(level);
    return levels;
}

// Writing into a folder takes its write and search bits of the class the account
// falls in, as the kernel checks them.
bool CPeerAccess::mayWriteFolder(const QString& path) const
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    if (m_userId == 0)
        return true;
    mode_t needed = S_IWOTH | S_IXOTH;
    if (info.st_uid == m_userId)
        needed = S_IWUSR | S_IXUSR;
    else if (m_groupIds.contains(info.st_gid))
        needed = S_IWGRP | S_IXGRP;
    return (info.st_mode & needed) == needed;
}

QString CPeerAccess::denial(const QString& path)
{
    return QStringLiteral("Доступ к пути '%1' запрещен").arg(path);
}

QString CPeerAccess::refusal(const QString& path) const
{
    const QString denied = denial(path);
    if (path.isEmpty())
        return QStringLiteral("Не указан путь");
    if (m_level < 0 || QDir::isRelativePath(path))
        return denied;
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty() || parts.contains(QStringLiteral("..")) || parts.contains(QStringLiteral(".")) || CPinnedPath::isLink(path))
        return denied;
    const QString folder = canonicalFolder(parts.mid(0, parts.size() - 1));
    return folder.isEmpty() || !allows(folder, parts.last()) ? denied : QString();
}

QString CPeerAccess::refusal(const CPinnedPath& pinned, const QString& path) const
{
    if (pinned.isLink() || !allows(pinned.folder(), pinned.name()))
        return denial(path);
    return QString();
}

bool CPeerAccess::allows(const QString& folder, const QString& name) const
{
    const QString target = folder + QLatin1Char('/') + name;
    const QString levelRoot = canonical(Global::levelDataDir(m_level).absolutePath());
    if (!levelRoot.isEmpty() && target.startsWith(levelRoot + QLatin1Char('/')))
        return true;
    const QString settings = canonical(Global::settingsDir().absolutePath());
    return !settings.isEmpty() && folder == settings && name != KeyFileName;
}
