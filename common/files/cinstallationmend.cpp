#include "cinstallationmend.h"

#include "accountaccess.h"
#include "globalfiledescriptors.h"
#include "globalfiles.h"
#include "globalfiles_p.h"
#include "globallevels.h"
#include "globalpaths.h"
#include "peeridentity.h"
#include "useraccount.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QString Source = QStringLiteral("CInstallationMend");

// The folders of a level's tree the system works in, each after the one that holds it.
const char* const LevelFolders[] = { "log",      "tasks",          "tasks/toInterface",   "tasks/toTransport",
                                     "messages", "messages/draft", "messages/incomplete", "messages/output",
                                     "messages/input", "messages/transit" };

// The settings files root acts on: the IPC key it proves the daemons with, the routes
// it sets at boot. One that another account could have written is not taken over.
const char* const RootActedFiles[] = { "ipc.key", "persistentRoutes.conf" };
// The abonents' releases as the release before this one kept them, in level 0's tree;
// this release keeps them in the relay's own folder and never reads this one.
const QByteArray OldReleasesFile = QByteArrayLiteral("abonents.releases");
// What such a file is renamed with when it is set aside; the mend leaves it alone after.
const QByteArray SetAsideMark = QByteArrayLiteral(".untrusted");
// What the mend takes a file for: one of a single name, whoever owns it.
const Platform::FolderHandle::Expected OneNameFile { S_IFREG, 1, Platform::FolderHandle::Expected::Anyone, 0 };
const int SetAsideNames = 100;

QString pathOf(const QString& folder, const QByteArray& name)
{
    return folder + QLatin1Char('/') + QFile::decodeName(name);
}

QString leftBecause(const QString& why)
{
    return QStringLiteral("оставлен как есть: %1").arg(why);
}

// A folder of a level's tree keeps the tree's group by the set-group-id bit; what it was
// found with never makes it writable by all or set-user-id.
mode_t levelFolderMode(mode_t found)
{
    return (found & 07777 & ~mode_t(S_ISUID | S_IWOTH)) | S_ISGID;
}

bool sameEntry(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

bool isRootActed(const QByteArray& name)
{
    return std::any_of(std::begin(RootActedFiles), std::end(RootActedFiles),
                       [&name](const char* acted) { return name == acted; });
}

// What root does once such a file is set aside.
QString afterSettingAside(const QByteArray& name)
{
    return name == RootActedFiles[0]
               ? QStringLiteral("ключ создается заново")
               : QStringLiteral("маршруты из него не применяются: просмотрите его и задайте нужные маршруты заново "
                                "от имени root (ormixRoute)");
}

QString accountText(uid_t user)
{
    const QString name = Platform::accountName(user);
    return QStringLiteral("учетная запись %1").arg(name.isEmpty() ? QString::number(user) : name);
}

QString groupText(gid_t group)
{
    const QString name = Platform::groupName(group);
    return QStringLiteral("группа %1").arg(name.isEmpty() ? QString::number(group) : name);
}

// The accounts besides root that could have written what an entry of the folder holds:
// through the file's own owner and mode, or by putting another file at its name.
QStringList writersOf(const struct stat& file, const struct stat& folder)
{
    QStringList writers;
    const auto add = [&writers](const QString& who) {
        if (!writers.contains(who))
            writers.append(who);
    };
    for (const struct stat* entry : { &file, &folder }) {
        if (entry->st_uid != 0)
            add(accountText(entry->st_uid));
        if (entry->st_mode & S_IWGRP)
            add(groupText(entry->st_gid));
        if (entry->st_mode & S_IWOTH)
            add(QStringLiteral("все учетные записи"));
    }
    return writers;
}

} // namespace

void CInstallationMend::run()
{
    mendSettings();
    mendData();
}

void CInstallationMend::note(QStringList* lines, const QString& path, const QString& what)
{
    const QString line = QStringLiteral("%1: %2").arg(path, what);
    lines->append(line);
    Global::logFileEvent(Source, line);
}

// The folder first, so that no other account adds anything while its files are looked at.
void CInstallationMend::mendSettings()
{
    const QString path = Global::settingsDir().absolutePath();
    const Platform::FolderHandle folder = Global::openFolderAt(path);
    struct stat found {};
    QList<QByteArray> names;
    if (!folder.isOpen() || !folder.stat(&found)) {
        note(&m_failures, path, qt_error_string(errno));
        return;
    }
    m_daemonAccounts.insert(found.st_uid);
    if (!folder.entries(&names)) {
        note(&m_failures, path, qt_error_string(errno));
        return;
    }
    // Asked of the kernel before the folder becomes root's: what they wrote is taken.
    for (const QByteArray& name : qAsConst(names)) {
        struct stat entry {};
        if (folder.stat(name, &entry) && !m_settingsWriters.contains(entry.st_uid)
            && Platform::AccountAccess::permits(folder, entry.st_uid, Platform::userGroupIds(entry.st_uid), W_OK | X_OK))
            m_settingsWriters.insert(entry.st_uid);
    }
    if (found.st_uid != 0 || (found.st_mode & 07777) != Global::SettingsFolderMode) {
        if (!folder.setOwner(0, gid_t(-1), Global::SettingsFolderMode)) {
            note(&m_failures, path, qt_error_string(errno));
            return;
        }
        note(&m_changed, path, QStringLiteral("владелец root, права 2750"));
    }
    for (const QByteArray& name : qAsConst(names)) {
        if (!name.contains(SetAsideMark))
            mendSettingsFile(folder, found, name, pathOf(path, name));
    }
}

// Renamed, never opened: a link stays a link, leading nowhere root looks.
void CInstallationMend::setAside(const Platform::FolderHandle& folder, const QByteArray& name, const QString& path,
                                 const QString& why)
{
    for (int attempt = 0; attempt < SetAsideNames; ++attempt) {
        const QByteArray aside = name + SetAsideMark + (attempt > 0 ? "." + QByteArray::number(attempt) : QByteArray());
        if (folder.renameToFree(name, aside)) {
            note(&m_leftAlone, path, QStringLiteral("не принят (%1): отложен как %2; %3")
                                         .arg(why, QFile::decodeName(aside), afterSettingAside(name)));
            return;
        }
        if (errno != EEXIST)
            break;
    }
    note(&m_failures, path, QStringLiteral("не принят (%1) и не отложен: %2").arg(why, qt_error_string(errno)));
}

// Rewritten, not changed in place: whoever holds the old file open keeps only that.
void CInstallationMend::mendSettingsFile(const Platform::FolderHandle& folder, const struct stat& found,
                                         const QByteArray& name, const QString& path)
{
    struct stat info {};
    if (!folder.stat(name, &info)) {
        if (errno != ENOENT)
            note(&m_failures, path, qt_error_string(errno));
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        if (isRootActed(name))
            setAside(folder, name, path, Global::entryKind(info.st_mode));
        else
            note(&m_leftAlone, path, leftBecause(Global::entryKind(info.st_mode)));
        return;
    }
    QString refusal;
    struct stat opened {};
    const int fd = folder.open(name, O_RDONLY, OneNameFile, &refusal, &opened);
    if (fd < 0 && errno == ENOENT)
        return;
    const QStringList writers = writersOf(info, found);
    const mode_t mode = Global::settingsFileMode();
    QString why;
    if (isRootActed(name))
        why = fd < 0 ? refusal : !writers.isEmpty() ? QStringLiteral("его могли записать: %1").arg(writers.join(QStringLiteral(", "))) : QString();
    const bool root = info.st_uid == 0 && info.st_gid == found.st_gid && (info.st_mode & 07777) == mode && info.st_nlink == 1;
    if (fd >= 0 && (!why.isEmpty() || root))
        ::close(fd);
    if (!why.isEmpty()) {
        setAside(folder, name, path, why);
        return;
    }
    if (root)
        return;
    if (fd < 0) {
        note(&m_failures, path, leftBecause(refusal));
        return;
    }
    if (opened.st_uid != 0 && !m_settingsWriters.contains(opened.st_uid)) {
        ::close(fd);
        note(&m_failures, path, leftBecause(QStringLiteral("его владелец (%1) не мог создать его здесь").arg(opened.st_uid)));
        return;
    }
    QByteArray content;
    const bool same = sameEntry(opened, info);
    const bool read = same && Global::readAtMost(fd, MaxSettingsFileSize, &content);
    const int error = errno;
    ::close(fd);
    if (!read) {
        const QString failure = !same       ? QStringLiteral("заменен во время работы")
                              : error == EFBIG ? QStringLiteral("файл больше %1 байт").arg(MaxSettingsFileSize)
                                               : qt_error_string(error);
        note(&m_failures, path, leftBecause(failure));
        return;
    }
    const QString failure = Global::replaceFileAt(folder, name, content, 0, found.st_gid, mode);
    if (!failure.isEmpty()) {
        note(&m_failures, path, failure);
        return;
    }
    QString what = QStringLiteral("записан заново: владелец root, группа каталога настроек, права 0%1").arg(mode, 3, 8);
    if (!writers.isEmpty())
        what += QStringLiteral("; прежнее содержимое могли записать: %1").arg(writers.join(QStringLiteral(", ")));
    note(&m_changed, path, what);
}

void CInstallationMend::mendData()
{
    const QString path = Global::dataDir().absolutePath();
    const Platform::FolderHandle data = Global::openFolderAt(path);
    struct stat found {};
    if (!data.isOpen() || !data.stat(&found)) {
        note(&m_failures, path, qt_error_string(errno));
        return;
    }
    m_daemonAccounts.insert(found.st_uid);
    const mode_t mode = found.st_mode & 07777 & ~mode_t(S_IWGRP | S_IWOTH);
    if (found.st_uid != 0 || (found.st_mode & 07777) != mode) {
        if (!data.setOwner(0, gid_t(-1), mode)) {
            note(&m_failures, path, qt_error_string(errno));
            return;
        }
        note(&m_changed, path, QStringLiteral("владелец root, запись только для владельца"));
    }
    for (int level = 0; level < Global::SecrecyLevelCount; ++level)
        mendLevel(data, level);
}

void CInstallationMend::mendLevel(const Platform::FolderHandle& data, int level)
{
    const QByteArray name = QByteArray::number(level);
    const QString path = pathOf(Global::dataDir().absolutePath(), name);
    struct stat entry {};
    if (!data.stat(name, &entry)) {
        if (errno != ENOENT)
            note(&m_failures, path, qt_error_string(errno));
        return;
    }
    const Platform::FolderHandle top = data.folder(name);
    Level tree;
    if (!top.isOpen() || !top.stat(&tree.top) || !sameEntry(tree.top, entry)) {
        note(&m_leftAlone, path, leftBecause(S_ISDIR(entry.st_mode) ? QStringLiteral("заменен во время работы")
                                                                    : Global::entryKind(entry.st_mode)));
        return;
    }
    tree.folder = &top;
    tree.group = tree.top.st_gid;
    if ((tree.top.st_mode & 07777) != levelFolderMode(tree.top.st_mode)) {
        if (!top.setMode(levelFolderMode(tree.top.st_mode))) {
            note(&m_failures, path, qt_error_string(errno));
            return;
        }
        note(&m_changed, path, QStringLiteral("бит set-group-id, без записи для всех"));
    }
    layOutLevel(top, path);
    if (level == 0)
        removeOldReleases(top, path);
    walk(top, path, 0, tree);
}

// Unlinked by name in the pinned folder: a link put there goes, never what it leads to.
void CInstallationMend::removeOldReleases(const Platform::FolderHandle& top, const QString& path)
{
    struct stat found {};
    if (!top.stat(OldReleasesFile, &found) || S_ISDIR(found.st_mode))
        return;
    const QString filePath = pathOf(path, OldReleasesFile);
    if (!top.remove(OldReleasesFile)) {
        note(&m_failures, filePath, qt_error_string(errno));
        return;
    }
    note(&m_changed, filePath,
         QStringLiteral("удален: версии абонентов эта версия хранит в run/ormixRelay и узнает их заново при первом "
                        "соединении"));
}

// Made through the descriptor of the folder that holds each, with the configured rights;
// the set-group-id bit of the tree gives them its group. One line a level.
void CInstallationMend::layOutLevel(const Platform::FolderHandle& top, const QString& path)
{
    QStringList made;
    for (const char* relative : LevelFolders) {
        const QList<QByteArray> names = QByteArray(relative).split('/');
        const Platform::FolderHandle parent = top.walk(names.mid(0, names.size() - 1));
        const QString folderPath = path + QLatin1Char('/') + QLatin1String(relative);
        struct stat info {};
        if (!parent.isOpen() || parent.stat(names.last(), &info) || errno != ENOENT)
            continue;
        bool modeSet = false;
        if (Global::makeFolderAt(parent, names.last(), folderPath, Global::configuredDirPermissions(), &modeSet).isOpen()
            && modeSet)
            made.append(QLatin1String(relative));
        else if (errno != EEXIST)
            note(&m_failures, folderPath, qt_error_string(errno));
    }
    if (!made.isEmpty())
        note(&m_changed, path, QStringLiteral("созданы каталоги %1").arg(made.join(QStringLiteral(", "))));
}

// One line a folder: what it got itself and how many of its files got the level's group.
void CInstallationMend::walk(const Platform::FolderHandle& folder, const QString& path, int depth, const Level& level)
{
    QList<QByteArray> names;
    if (!folder.entries(&names)) {
        note(&m_failures, path, qt_error_string(errno));
        return;
    }
    int files = 0;
    const bool folderMended = depth > 0 && mendLevelFolder(folder, path, level);
    for (const QByteArray& name : qAsConst(names)) {
        const QString entryPath = pathOf(path, name);
        struct stat info {};
        if (!folder.stat(name, &info))
            continue;
        if (S_ISREG(info.st_mode)) {
            files += mendLevelFile(folder, name, info, entryPath, level) ? 1 : 0;
            continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            note(&m_leftAlone, entryPath, leftBecause(Global::entryKind(info.st_mode)));
            continue;
        }
        if (depth + 1 >= MaxLevelDepth) {
            note(&m_leftAlone, entryPath, QStringLiteral("не просмотрен: вложенность больше %1").arg(MaxLevelDepth));
            continue;
        }
        const Platform::FolderHandle sub = folder.folder(name);
        struct stat opened {};
        if (!sub.isOpen() || !sub.stat(&opened) || !sameEntry(opened, info)) {
            note(&m_leftAlone, entryPath, leftBecause(QStringLiteral("заменен во время работы")));
            continue;
        }
        walk(sub, entryPath, depth + 1, level);
    }
    QStringList what;
    if (folderMended)
        what << QStringLiteral("группа уровня (%1) и бит set-group-id").arg(Global::groupText(level.group));
    if (files > 0)
        what << QStringLiteral("файлов с группой уровня: %1").arg(files);
    if (!what.isEmpty())
        note(&m_changed, path, what.join(QStringLiteral("; ")));
}

bool CInstallationMend::mendLevelFolder(const Platform::FolderHandle& folder, const QString& path, const Level& level)
{
    struct stat info {};
    if (!folder.stat(&info)) {
        note(&m_failures, path, qt_error_string(errno));
        return false;
    }
    if (info.st_gid == level.group && (info.st_mode & 07777) == levelFolderMode(info.st_mode))
        return false;
    if (!mayHaveWrittenInLevel(info.st_uid, level)) {
        note(&m_leftAlone, path, leftBecause(QStringLiteral("его владелец (%1) не мог создать его здесь").arg(info.st_uid)));
        return false;
    }
    // Root's change of the group keeps a folder's bits; the set-group-id bit goes on after.
    if (!folder.setOwner(uid_t(-1), level.group, levelFolderMode(info.st_mode))) {
        note(&m_failures, path, qt_error_string(errno));
        return false;
    }
    return true;
}

// The file is held without being opened (O_PATH): a pipe or device swapped in is
// never opened, and what is changed is the file that was looked at. One found in the
// level's group already is left as it is, whatever its names.
bool CInstallationMend::mendLevelFile(const Platform::FolderHandle& folder, const QByteArray& name, const struct stat& found,
                                      const QString& path, const Level& level)
{
    if (found.st_gid == level.group)
        return false;
    QString refusal;
    struct stat info {};
    const int fd = folder.open(name, O_PATH, OneNameFile, &refusal, &info);
    if (fd < 0) {
        if (errno != ENOENT)
            note(&m_leftAlone, path, leftBecause(refusal));
        return false;
    }
    if (info.st_gid == level.group) {
        ::close(fd);
        return false;
    }
    if (!mayHaveWrittenInLevel(info.st_uid, level))
        refusal = QStringLiteral("его владелец (%1) не мог создать его здесь").arg(info.st_uid);
    const bool changed = refusal.isEmpty() && Platform::FolderHandle::setOwnerOf(fd, uid_t(-1), level.group);
    const int error = errno;
    ::close(fd);
    if (!refusal.isEmpty())
        note(&m_leftAlone, path, leftBecause(refusal));
    else if (!changed)
        note(&m_failures, path, qt_error_string(error));
    return changed;
}

bool CInstallationMend::mayHaveWrittenInLevel(uid_t user, const Level& level)
{
    return m_daemonAccounts.contains(user) || Platform::AccountAccess::permits(*level.folder, user, Platform::userGroupIds(user), W_OK | X_OK);
}
