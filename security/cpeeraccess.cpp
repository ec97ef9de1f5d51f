/*
 * Turns the account the kernel names for a peer into what that peer may do. The constructor fixes
 * its level as the lowest level from 0 to 3 that the account may write, or -1 when there is none.
 * Readable levels, journal rights and the log level all follow from that level, with user id 0
 * given every level. Paths pass a syntax check in pathRefusal, and hold then pins them under the
 * level's data tree, or directly in the settings folder except for the key file.
 */
#include "cpeeraccess.h"

#include "cpeerlogsummary.h"
#include "cpinnedpath.h"
#include "globallevels.h"
#include "globalpaths.h"

namespace {

const QByteArray KeyFileName = QByteArrayLiteral("ipc.key");

// Control characters and DEL become '?', so a name a peer sends cannot break a log line.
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
    const int levels = Global::writableLevels(userId, groupIds);
    // The loop stops at the first writable level; for example, with levels 1 and 2 writable, the
    // level becomes 1.
    for (int level = 0; level <= 3 && m_level < 0; ++level) {
        if (Global::hasLevel(levels, level))
            m_level = level;
    }
}

QList<int> CPeerAccess::readableLevels() const
{
    QList<int> levels;
    // A non-root account without a level gets -1 here, and so an empty list.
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
    // For root, this is the highest level whose data folder exists; for example, with folders only
    // for levels 0 and 1, the result is 1.
    while (level > 0 && !Global::levelDataDir(level).exists())
        --level;
    return level;
}

QString CPeerAccess::denial(const QString& path)
{
    // The path is cut to PeerTextBytes before the control characters are replaced.
    return QStringLiteral("Доступ к пути '%1' запрещен").arg(printable(CPeerLogSummary::cutToBytes(path, CPeerLogSummary::PeerTextBytes)));
}

QString CPeerAccess::pathRefusal(const QString& path, QList<QByteArray>* names)
{
    if (path.isEmpty())
        return QStringLiteral("Не указан путь");
    // Relative paths are refused, since they would depend on the daemon's working folder.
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
    // An account without a level gets nothing, not even the settings folder.
    if (m_level < 0)
        return denial(path);
    QList<QByteArray> rest;
    if (CPinnedPath::below(names, Global::levelDataDir(m_level).absolutePath(), &rest))
        return pinned->holdInLevel(m_level, rest) ? QString() : denial(path);
    const QString settings = Global::settingsDir().absolutePath();
    // Only a file directly inside the settings folder qualifies, since rest must hold exactly one
    // name, and it must not be the IPC key.
    if (CPinnedPath::below(names, settings, &rest) && rest.size() == 1 && rest.first() != KeyFileName)
        return pinned->holdIn(settings, rest) ? QString() : denial(path);
    return denial(path);
}
