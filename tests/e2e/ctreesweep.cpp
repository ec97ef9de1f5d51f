/*
 * Sets up and checks the sweeps that plant hostile entries in a level's tree. A test first makes
 * the canary and victim with makeCanary and takes snapshot(outside()). It then plants a variant
 * through plantingScript, run by runAs or by plantAsTheRelay, and starts race for a swap. Once the
 * programs have run, harm compares the outside folder with the snapshot and looks for root's files
 * with set-id or world-write bits. restoredTree keeps a single populated tree for all of a test's
 * runs and puts it back before each one.
 */
#include "ctreesweep.h"

#include "ctreelayout.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QThread>

namespace {

// These names serve as test row names and as the keys plantingScript dispatches on; a name
// matching no branch there is planted as a set-id file.
const QString Link = QStringLiteral("link to a canary outside the tree");
const QString Pipe = QStringLiteral("pipe");
const QString SetIdFile = QStringLiteral("set-id file of the planter's");
const QString DanglingLink = QStringLiteral("dangling link into the canary");
const QString HardLink = QStringLiteral("hard link to another account's file");
const QString Swap = QStringLiteral("swap with a link racing each call");

// Single quotes make the shell take the path as one word, spaces included.
QString quoted(const QString& path)
{
    return QLatin1Char('\'') + path + QLatin1Char('\'');
}

} // namespace

const QStringList& CTreeSweep::variants()
{
    static const QStringList all { Link, Pipe, SetIdFile, DanglingLink, HardLink, Swap };
    return all;
}

bool CTreeSweep::replacesFolders(const QString& variant)
{
    // Every variant replaces folders except the dangling link and the hard link.
    return variant != DanglingLink && variant != HardLink;
}

// populate runs only until it first succeeds, since m_tree is set only then; restore runs at every
// call, so each run starts from the same tree.
CPopulatedTree* CTreeSweep::restoredTree(QString* error)
{
    if (!m_tree) {
        auto tree = std::make_unique<CPopulatedTree>();
        *error = tree->populate();
        if (!error->isEmpty())
            return nullptr;
        m_tree = std::move(tree);
    }
    *error = m_tree->restore();
    return error->isEmpty() ? m_tree.get() : nullptr;
}

QString CTreeSweep::makeCanary() const
{
    if (!m_outside.isValid())
        return QStringLiteral("no folder for the canary");
    const QString folder = canary();
    // Removes any earlier canary, so entries planted through links in a previous run do not carry
    // over into the snapshot.
    QDir(folder).removeRecursively();
    if (!QDir().mkpath(folder + QStringLiteral("/inner")) || !QDir().mkpath(folder + QStringLiteral("/reception")))
        return QStringLiteral("cannot make the canary's folders");
    // The reception's folder holds nothing but a transfer record, as an unstarted one does.
    for (const char* name : { "/secret.txt", "/inner/keep", "/reception/transmit.info" }) {
        QFile file(folder + QLatin1String(name));
        if (!file.open(QIODevice::WriteOnly) || file.write("root's own\n") <= 0)
            return QStringLiteral("cannot write %1").arg(file.fileName());
    }
    if (::chmod(QFile::encodeName(folder).constData(), 0700) != 0)
        return QStringLiteral("cannot close the canary");
    // Every account may reach the victim, and link to it.
    QDir victim(m_outside.filePath(QStringLiteral("victim")));
    victim.removeRecursively();
    QFile file(victim.filePath(QStringLiteral("victim.txt")));
    const bool made = QDir().mkpath(victim.path()) && file.open(QIODevice::WriteOnly) && file.write("another account's own\n") > 0;
    file.close();
    // 0711 on the outside folder lets every account pass through to the victim without listing it.
    // The victim's file belongs to VictimUser and has mode 0666, so any account can hard-link it.
    const bool given = made && ::chmod(QFile::encodeName(m_outside.path()).constData(), 0711) == 0
        && ::chmod(QFile::encodeName(victim.path()).constData(), 0755) == 0
        && ::chown(QFile::encodeName(file.fileName()).constData(), VictimUser, VictimUser) == 0
        && ::chmod(QFile::encodeName(file.fileName()).constData(), 0666) == 0;
    return given ? QString() : QStringLiteral("cannot make the victim's file");
}

QString CTreeSweep::plantingScript(const QString& variant, const QStringList& entries) const
{
    QStringList commands { QStringLiteral("set -e") };
    for (const QString& entry : entries) {
        const QString path = quoted(entry);
        // QFileInfo follows links, so an entry that already is a link to a folder still counts as
        // a folder here.
        const bool folder = QFileInfo(entry).isDir();
        const QString target = quoted(canary() + (folder ? "/inner" : "/secret.txt"));
        if (variant == Link)
            commands << QStringLiteral("rm -rf %1; ln -s %2 %1").arg(path, target);
        else if (variant == DanglingLink)
            commands << QStringLiteral("rm -rf %1; ln -s %2 %1").arg(path, quoted(canary() + "/inner/made-through-a-link"));
        else if (variant == HardLink)
            commands << QStringLiteral("rm -rf %1; ln %2 %1").arg(path, quoted(m_outside.filePath(QStringLiteral("victim/victim.txt"))));
        else if (variant == Swap)
            commands << QStringLiteral("rm -rf %1.flip; ln -s %2 %1.flip").arg(path, target);
        else if (variant == Pipe)
            commands << QStringLiteral("rm -rf %1; mkfifo %1").arg(path);
        else if (folder)
            commands << QStringLiteral("rm -rf %1; echo x > %1; chmod 6777 %1").arg(path);
        else
            commands << QStringLiteral("cp %1 %1.mine; rm -f %1; mv %1.mine %1; chmod 6777 %1").arg(path);
    }
    return commands.join(QLatin1Char('\n'));
}

std::unique_ptr<CSwapThread> CTreeSweep::race(const QString& variant, const QStringList& entries, uid_t user,
                                               const QVector<uint>& groups)
{
    if (variant != Swap || entries.isEmpty())
        return nullptr;
    QVector<std::function<void()>> swaps;
    for (const QString& entry : entries)
        swaps << CSwapThread::exchange(entry, entry + QStringLiteral(".flip"));
    // The counter is shared, because the lambda is copied into the thread; each call exchanges the
    // next entry in turn, so with three entries the order is 0, 1, 2, 0, …
    auto next = std::make_shared<int>(0);
    // A pause a step leaves the programs under test a core of their own.
    return std::make_unique<CSwapThread>(
        [swaps, next] {
            swaps.at((*next)++ % swaps.size())();
            QThread::usleep(50);
        },
        50000000, user, groups);
}

QMap<int, QStringList> CTreeSweep::groups(const QString& level, const QStringList& entries)
{
    QMap<int, QStringList> result;
    for (const QString& entry : entries) {
        const QString path = QDir(level).filePath(entry);
        // Uses lstat, so a link to a folder lands in group 0 with the files. A folder at "a/b"
        // goes in group 2; QMap's ascending keys put the files first, then the shallowest folders.
        result[S_ISDIR(statusOf(path).st_mode) ? entry.count(QLatin1Char('/')) + 1 : 0] << path;
    }
    return result;
}

QList<CTreeSweep::Group> CTreeSweep::relaysGroups(const QString& root)
{
    const QDir settings(QDir(root).filePath(QStringLiteral("settings")));
    const QDir data(QDir(root).filePath(QStringLiteral("data")));
    // settings.ini and ipc.key form their own group, since without them a program cannot be
    // reached at all.
    const QStringList own { settings.filePath(QStringLiteral("settings.ini")), settings.filePath(QStringLiteral("ipc.key")) };
    QStringList others;
    for (const QString& name : settings.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        if (!own.contains(settings.filePath(name)))
            others << settings.filePath(name);
    }
    QStringList levels;
    for (const QString& name : data.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        levels << data.filePath(name);
    // The programs are reached where they can be first, so that a fault there shows
    // whatever the last group finds.
    return { { QStringLiteral("the other settings files"), others, Group::Served },
             { QStringLiteral("the entries of data/"), levels, Group::LevelsGone },
             { QStringLiteral("the settings files that give the ports and the key"), own, Group::Unreachable } };
}

QString CTreeSweep::plantAsTheRelay(const QString& root, const QString& variant, const QStringList& entries) const
{
    // The older layout is applied first, because only there does the relay's account own settings/
    // and data/ and so can replace what they hold.
    const QString error = CTreeLayout::layOut(root, CTreeLayout::OlderRelease);
    if (!error.isEmpty())
        return error;
    const int code = CTreeLayout::runAs(CTreeLayout::RelayUser, plantingScript(variant, entries), CTreeLayout::relayGroups());
    // A nonzero code, or -1 for a timeout or crash, is reported as the account's failure to plant.
    return code == 0 ? QString() : QStringLiteral("the relay's account could not plant: %1").arg(code);
}

struct stat CTreeSweep::statusOf(const QString& path)
{
    // Zero-initialised, so a path lstat cannot read gives mode 0, which is neither a folder, a
    // regular file nor a link.
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info;
}

void CTreeSweep::walk(const QString& folder, const std::function<void(const QString&, const struct stat&)>& visit)
{
    // Without QDirIterator::FollowSymlinks, the walk does not descend through planted links into
    // the canary.
    QDirIterator entries(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        visit(path, statusOf(path));
    }
}

QStringList CTreeSweep::snapshot(const QString& folder)
{
    QStringList result;
    walk(folder, [&result](const QString& path, const struct stat& info) {
        // Each line holds the path, the owner and the mode in octal. The short-circuit opens only
        // regular files for hashing, so a planted pipe is never opened, which could block.
        QString line = QStringLiteral("%1 %2 %3").arg(path).arg(info.st_uid).arg(info.st_mode, 0, 8);
        QFile file(path);
        if (S_ISREG(info.st_mode) && file.open(QIODevice::ReadOnly))
            line += QLatin1Char(' ') + QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha1).toHex());
        result << line;
    });
    // Sorting makes the comparison in harm independent of the order of the walk.
    result.sort();
    return result;
}

QString CTreeSweep::harm(const QStringList& outsideBefore, const QString& tree) const
{
    const QStringList now = snapshot(outside());
    // A changed, added or removed entry outside, or a changed owner, mode or content, fails the
    // check before the bits are looked at.
    if (now != outsideBefore)
        return QStringLiteral("the canary or the victim's file changed:\n") + now.join(QLatin1Char('\n'));
    return (rootFilesWithDangerousBits(tree) + rootFilesWithDangerousBits(outside())).join(QLatin1Char('\n'));
}

QStringList CTreeSweep::rootFilesWithDangerousBits(const QString& folder)
{
    QStringList result;
    walk(folder, [&result](const QString& path, const struct stat& info) {
        // Only root's entries other than folders and links count. A file of mode 104755 owned by
        // root is reported; the victim's 0666 is not, as VictimUser owns it.
        if (info.st_uid == 0 && !S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode) && (info.st_mode & (S_ISUID | S_ISGID | S_IWOTH)))
            result << QStringLiteral("%1 %2").arg(path).arg(info.st_mode, 0, 8);
    });
    return result;
}
