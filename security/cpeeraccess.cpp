#include "cpeeraccess.h"

#include "cpinnedpath.h"
#include "globalpaths.h"

#include <QFile>

#include <sys/stat.h>

namespace {

const QByteArray KeyFileName = QByteArrayLiteral("ipc.key");

QString printable(QString path)
{
    for (QChar& c : path) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            c = QLatin1Char('?');
    }
    return path;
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

bool CPeerAccess::mayUpdateJournal(int level) const
{
    return level == m_level || (m_userId == 0 && level >= 0 && level <= 3);
}

int CPeerAccess::logLevel() const
{
    if (m_userId != 0)
        return m_level;
    int level = 3;
    while (level > 0 && !Global::levelDataDir(level).exists())
        --level;
    return level;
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
    return QStringLiteral("Доступ к пути '%1' запрещен").arg(printable(path));
}

QString CPeerAccess::pathRefusal(const QString& path, QList<QByteArray>* names)
{
    if (path.isEmpty())
        return QStringLiteral("Не указан путь");
    if (!path.startsWith(QLatin1Char('/')))
        return denial(path);
    if (!CPinnedPath::split(path, names))
        return denial(path) + QStringLiteral(": в пути недопустимое имя (\".\", \"..\" или управляющий символ)");
    return QString();
}

QString CPeerAccess::hold(const QString& path, CPinnedPath* pinned) const
{
    QList<QByteArray> names;
    const QString refusal = pathRefusal(path, &names);
    if (!refusal.isEmpty())
        return refusal;
    if (m_level < 0)
        return denial(path);
    QList<QByteArray> rest;
    if (CPinnedPath::below(names, Global::levelDataDir(m_level).absolutePath(), &rest))
        return pinned->holdInLevel(m_level, rest) ? QString() : denial(path);
    const QString settings = Global::settingsDir().absolutePath();
    if (CPinnedPath::below(names, settings, &rest) && rest.size() == 1 && rest.first() != KeyFileName)
        return pinned->holdIn(settings, rest) ? QString() : denial(path);
    return denial(path);
}
