/*
 * Keeps process-wide file defaults (file and folder permissions, the write time limit) in atomics
 * and a replaceable report function. On top of these it builds the modes of the files and folders
 * it makes, folder creation, permission fixes, whole writes, access probes and name filtering.
 * Permissions use a hex form with one nibble per class, as 0x6660, converted to and from Unix
 * modes by modeFromPermissions and permissionsFromMode. makeFolders walks by descriptor below an
 * installation folder through makeFoldersBelow and makeFolderAt. Elsewhere it uses QDir::mkpath
 * and then fixes the modes of the folders it made.
 */
#include "globalfiles.h"
#include "globalfiledescriptors.h"
#include "globalfiles_p.h"

#include "globalpaths.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>
#include <QtDebug>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace Global {
namespace {

// The source that logFileEvent(text) reports under.
const QString Source = QStringLiteral("Global");

// Each value on its own is enough: a reader never needs the three of one moment.
std::atomic_int g_filePermissions { FileDefaults().filePermissions };
std::atomic_int g_dirPermissions { FileDefaults().dirPermissions };
std::atomic_int g_maxWritingTime { FileDefaults().maxWritingTime };

// The default log: source and text go unquoted to Qt warnings. setFileLog falls back to it when
// handed null.
void warnOf(const QString& source, const QString& text)
{
    qWarning().noquote() << source << text;
}

// Atomic, so one thread may swap the log while another reports through it.
std::atomic<FileLog> g_log { &warnOf };

// Four hex digits padded with zeros: 0x660 gives "0660" and 0x6660 gives "6660".
QString hex4(int value)
{
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'));
}

using Report = void (*)(const QString&);

// The Report used by checkAccess: a plain warning with no source prefix.
void warn(const QString& text)
{
    qWarning().noquote() << text;
}

// Compares cleaned paths, so "a//b/" matches "a/b". The comparison is case-sensitive and does not
// resolve links.
bool isSettingsFolder(const QString& path)
{
    return QDir::cleanPath(path) == QDir::cleanPath(settingsDir().absolutePath());
}

// The mode of a folder the system has just made: the settings folder's own, or the
// configured one. A set-group-id bit the folder got from its parent when it was made is
// kept: what is made in it then keeps the group of the level's tree, whichever account
// makes it.
mode_t madeFolderMode(const QString& path, mode_t present, int permissions)
{
    // The settings folder takes its fixed mode, whatever the configured permissions or the
    // inherited bit.
    if (isSettingsFolder(path))
        return SettingsFolderMode;
    // For example, permissions 0x7770 with present 02755 give 0770, then 02770 once the inherited
    // set-group-id bit is kept.
    return (modeFromPermissions(permissions) & ~NeverGranted) | (present & S_ISGID);
}

void setDirPermissions(const QString& path, int wanted, const QString& message, Report report)
{
    struct stat info {};
    QByteArray name;
    const Platform::FolderHandle parent = openFolderOf(path, &name);
    // A vanished entry, or one that is not a folder, is left alone without a report.
    if (!parent.isOpen() || !parent.stat(name, &info) || !S_ISDIR(info.st_mode))
        return;
    const mode_t mode = madeFolderMode(path, info.st_mode, wanted);
    QString refusal;
    // Compared over 07777, so a stray set-user-id or sticky bit counts as a difference.
    if ((info.st_mode & 07777) == mode || parent.setMode(name, mode, &refusal))
        return;
    // The placeholders are the wanted permissions, the path, the permissions found and the refusal
    // text.
    report(message.arg(hex4(permissionsFromMode(mode)), path, hex4(permissionsFromMode(info.st_mode)), refusal));
}

// Below a folder of the installation every folder on the way is reached by descriptor
// from it (at reached), and a missing one is made through its parent's: a link planted
// on the way fails the walk instead of leading it elsewhere.
bool makeFoldersBelow(Platform::FolderHandle folder, QString reached, const QString& path, const QList<QByteArray>& names,
                      int permissions, Report report)
{
    for (const QByteArray& name : names) {
        // Once a step has failed, the remaining names are skipped and the failure is reported
        // below.
        if (!folder.isOpen())
            break;
        reached += QLatin1Char('/') + QFile::decodeName(name);
        Platform::FolderHandle next = folder.folder(name);
        // Only a missing name is made. Any other failure leaves next closed, and the walk ends at
        // the next turn.
        if (!next.isOpen() && errno == ENOENT) {
            bool modeSet = false;
            next = makeFolderAt(folder, name, reached, permissions, &modeSet);
            // EEXIST means another process made the folder meanwhile, so that folder is opened
            // instead.
            if (!next.isOpen() && errno == EEXIST)
                next = folder.folder(name);
            else if (next.isOpen() && !modeSet)
                report(QStringLiteral("Не удалось изменить права доступа 0x%1 для внутреннего каталога %2. %3")
                           .arg(hex4(permissions), reached, qt_error_string(errno)));
        }
        folder = std::move(next);
    }
    if (folder.isOpen())
        return true;
    report(QStringLiteral("Не удалось создать путь %1. %2").arg(path, qt_error_string(errno)));
    return false;
}

bool makeFolders(const QDir& dir, int permissions, Report report)
{
    // An existing folder is not touched, and its mode is not checked.
    if (dir.exists())
        return true;
    const QString path = dir.absolutePath();
    QString reached;
    QList<QByteArray> names;
    Platform::FolderHandle top = openNamedFolderOf(path, &reached, &names);
    // The path lies in an installation folder: either its top opened, or it failed for a reason
    // other than lying in none (reached non-empty). The descriptor walk then runs, and it reports
    // a closed top itself.
    if (top.isOpen() || (errno != ENOENT && !reached.isEmpty()))
        return makeFoldersBelow(std::move(top), reached, path, names, permissions, report);
    QStringList created;
    // The missing ancestors are collected outermost first before mkpath makes them exist. With /a
    // present, /a/b/c gives [/a/b, /a/b/c].
    for (QString walk = path; !QFileInfo::exists(walk); ) {
        created.prepend(walk);
        const QString parent = QFileInfo(walk).absolutePath();
        // The file system root is its own parent, so the climb stops there.
        if (parent == walk)
            break;
        walk = parent;
    }
    // mkpath makes the folders with the process umask, and the modes are set afterwards.
    if (!QDir().mkpath(path)) {
        report(QStringLiteral("Не удалось создать путь %1").arg(path));
        return false;
    }
    const QString root = rootDir().absolutePath();
    // The '/' after root keeps root itself and siblings such as "<root>x" outside. The match
    // ignores case.
    const bool inside = path.startsWith(root + QLatin1Char('/'), Qt::CaseInsensitive);
    if (!inside) {
        // Outside the root only the final folder gets the configured mode. The intermediate
        // folders keep the mode mkpath gave them.
        setDirPermissions(path, permissions, QStringLiteral("Не удалось изменить права доступа 0x%1 для каталога %2 (0x%3). %4"),
                          report);
        return true;
    }
    // Inside the root, each folder that was made below the root is set, outermost first.
    for (const QString& folder : qAsConst(created)) {
        if (folder.startsWith(root + QLatin1Char('/'), Qt::CaseInsensitive))
            setDirPermissions(folder, permissions,
                              QStringLiteral("Не удалось изменить права доступа 0x%1 для внутреннего каталога %2 (0x%3). %4"),
                              report);
    }
    return true;
}

bool isRussianLetter(ushort c)
{
    // Cyrillic capital А to small я, plus Ё and ё, which lie outside that range.
    return (c >= 0x0410 && c <= 0x044F) || c == 0x0401 || c == 0x0451;
}

bool isNameCharacter(QChar c)
{
    const ushort u = c.unicode();
    // Only ASCII letters, digits and Russian letters pass. Spaces, punctuation and other scripts
    // are dropped.
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || isRussianLetter(u);
}

} // namespace

void setFileDefaults(const FileDefaults& defaults)
{
    g_filePermissions = defaults.filePermissions;
    g_dirPermissions = defaults.dirPermissions;
    g_maxWritingTime = defaults.maxWritingTime;
}

FileDefaults fileDefaults()
{
    FileDefaults defaults;
    defaults.filePermissions = g_filePermissions;
    defaults.dirPermissions = g_dirPermissions;
    defaults.maxWritingTime = g_maxWritingTime;
    return defaults;
}

void setFileLog(FileLog log)
{
    // A null log restores the default warning output.
    g_log = log ? log : &warnOf;
}

void logFileEvent(const QString& source, const QString& text)
{
    // The log is loaded once per report, so a concurrent setFileLog affects only later reports.
    g_log.load()(source, text);
}

void logFileEvent(const QString& text)
{
    logFileEvent(Source, text);
}

quint32 randomNumber()
{
    // The mask keeps the value within 0 to 2147483647, non-negative as a signed 32-bit number.
    return QRandomGenerator::global()->generate() & 0x7FFFFFFF;
}

int configuredFilePermissions()
{
    return g_filePermissions;
}

int configuredDirPermissions()
{
    return g_dirPermissions;
}

mode_t fileMode()
{
    // For example, the default 0x6660 gives 0660.
    return modeFromPermissions(g_filePermissions) & ~NeverGranted;
}

mode_t settingsFileMode()
{
    // Group write and all other bits are removed: 0660 becomes 0640.
    return fileMode() & ~mode_t(S_IWGRP | S_IRWXO);
}

mode_t fileModeFor(const QString& path)
{
    // Decided by the file's folder, so only files directly in the settings folder get the stricter
    // mode.
    return isSettingsFolder(QFileInfo(path).absolutePath()) ? settingsFileMode() : fileMode();
}

int permissionsFromMode(uint mode)
{
    // The owner triple fills both the owner and the user nibbles, and special bits are dropped.
    // Mode 0750 gives 0x7750.
    return int(((mode >> 6) & 7) << 12 | ((mode >> 6) & 7) << 8 | ((mode >> 3) & 7) << 4 | (mode & 7));
}

uint modeFromPermissions(int permissions)
{
    // The user nibble is ignored: 0x6640 gives 0640.
    return uint(((permissions >> 12) & 7) << 6 | ((permissions >> 4) & 7) << 3 | (permissions & 7));
}

int permissionsOf(const QString& path)
{
    struct stat info {};
    // Returns -1 when the entry cannot be examined.
    return entryStatus(path, &info) ? permissionsFromMode(info.st_mode) : -1;
}

bool writeAll(QIODevice* device, const QByteArray& data, int timeout)
{
    // Empty data succeeds without touching the device.
    if (data.isEmpty())
        return true;
    // Zero takes the configured limit. A negative value stays negative and disables the check
    // below.
    if (timeout == 0)
        timeout = g_maxWritingTime;
    qint64 written = device->write(data);
    if (written < 0)
        return false;
    // A first write that took everything returns at once, with no timing.
    if (written >= data.size())
        return true;
    QElapsedTimer clock;
    clock.start();
    // Each turn waits up to 1 ms for the device to drain, sleeps 1 ms, then offers the rest.
    while (written < data.size()) {
        device->waitForBytesWritten(1);
        QThread::msleep(1);
        const qint64 result = device->write(data.constData() + written, data.size() - written);
        if (result < 0)
            return false;
        written += result;
        // The limit counts from the first short write, not from the call.
        if (timeout > 0 && clock.elapsed() > timeout)
            return false;
        // A device closed meanwhile ends the write with failure.
        if (!device->isOpen())
            return false;
    }
    return true;
}

// Set-id bits count as a difference: a file found with them loses them.
bool setFilePermissions(const QString& path)
{
    struct stat info {};
    QByteArray name;
    const Platform::FolderHandle folder = openFolderOf(path, &name);
    // The file is examined through its folder's descriptor, and only a regular file is changed. A
    // missing file returns false with no report.
    if (!folder.isOpen() || !folder.stat(name, &info) || !S_ISREG(info.st_mode))
        return false;
    const mode_t wanted = fileModeFor(path);
    QString refusal;
    if ((info.st_mode & 07777) == wanted || folder.setMode(name, wanted, &refusal))
        return true;
    logFileEvent(QStringLiteral("Не удалось изменить права доступа 0x%1 для файла %2 (0x%3). %4")
            .arg(hex4(permissionsFromMode(wanted)), path, hex4(permissionsFromMode(info.st_mode)), refusal));
    return false;
}

bool setFilePermissions(int descriptor, const QString& path)
{
    // No type check is made here. The mode is chosen from the path given, and only the descriptor
    // is changed.
    const mode_t wanted = fileModeFor(path);
    if (Platform::FolderHandle::setModeOf(descriptor, wanted))
        return true;
    logFileEvent(QStringLiteral("Не удалось изменить права доступа 0x%1 для файла %2. %3")
            .arg(hex4(permissionsFromMode(wanted)), path, qt_error_string(errno)));
    return false;
}

bool makePath(const QDir& dir)
{
    // An existing folder is accepted as it is. Failures are reported through the file log.
    return dir.exists() || makeFolders(dir, configuredDirPermissions(), logFileEvent);
}

// A service may not set a set-group-id bit itself (RestrictSUIDSGID): the mode is given
// at the making and set again only where the umask took bits.
Platform::FolderHandle makeFolderAt(const Platform::FolderHandle& parent, const QByteArray& name, const QString& path,
                                    int permissions, bool* modeSet)
{
    // Made with permission bits only. The set-group-id bit comes, if at all, from the parent.
    Platform::FolderHandle made = parent.makeFolder(name, madeFolderMode(path, 0, permissions) & 0777);
    struct stat info {};
    *modeSet = made.isOpen() && made.stat(&info);
    // The folder was not made or cannot be examined: *modeSet stays false.
    if (!*modeSet)
        return made;
    // Recomputed from the actual mode, so an inherited set-group-id bit is kept and setMode runs
    // only where the umask took bits.
    const mode_t mode = madeFolderMode(path, info.st_mode, permissions);
    *modeSet = (info.st_mode & 07777) == mode || made.setMode(mode);
    return made;
}

bool makeNewFolder(const QString& path)
{
    QByteArray name;
    const Platform::FolderHandle parent = openFolderOf(path, &name);
    bool modeSet = false;
    // A folder made with the wrong mode yields false but stays in place.
    return makeFolderAt(parent, name, path, configuredDirPermissions(), &modeSet).isOpen() && modeSet;
}

bool checkAccess(const QDir& dir)
{
    // Here failures go to Qt warnings through warn, not to the file log.
    if (!dir.exists() && !makeFolders(dir, configuredDirPermissions(), warn)) {
        qWarning() << "Global::checkAccess: Не удалось создать каталог" << dir.absolutePath();
        return false;
    }
    // A random name keeps concurrent probes of one folder apart.
    const QString path = dir.absoluteFilePath(QStringLiteral(".accessTest_%1.txt").arg(randomNumber()));
    QFile file;
    // Returns an empty text on success.
    if (!openPrivateNewFile(file, path).isEmpty())
        return false;
    file.write("test");
    file.close();
    // Removal is tried a second time before the probe fails.
    if (!removeFile(path) && !removeFile(path)) {
        qWarning() << "Global::checkAccess: Не удалось удалить временный файл" << path << qt_error_string(errno);
        return false;
    }
    return true;
}

bool mayWriteSettings()
{
    const QString folder = settingsDir().absolutePath();
    // While the settings folder is missing, the root it would be made in is asked instead.
    const QString target = QFileInfo::exists(folder) ? folder : rootDir().absolutePath();
    return Global::openFolderAt(target).mayAccess(W_OK | X_OK);
}

QString filteredName(const QString& name)
{
    QString result;
    result.reserve(name.size());
    // For example, "Ёж-1 A" gives "ёж1a".
    for (const QChar c : name) {
        if (isNameCharacter(c))
            result.append(c);
    }
    return result.toLower();
}

QString safeFileName(const QString& text)
{
    static const QString forbidden = QStringLiteral("\"<>:\\/|?*");
    QString result;
    result.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (forbidden.contains(c))
            continue;
        // A pair of dots is dropped as a whole: "a..b" gives "ab", and "a...b" gives "a.b".
        if (c == QLatin1Char('.') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('.')) {
            ++i;
            continue;
        }
        result.append(c);
    }
    return result;
}

// Of the nearest folder that exists. statvfs itself: QStorageInfo would also read the
// mount table and resolve every link of the path, at every message offered.
qint64 availableDiskSpace(const QString& path)
{
    QDir dir(QFileInfo(path).absoluteFilePath());
    struct statvfs volume {};
    // Climbs to the parent until statvfs succeeds, and returns -1 once the root has failed too.
    while (::statvfs(QFile::encodeName(dir.absolutePath()).constData(), &volume) != 0) {
        if (dir.isRoot())
            return -1;
        dir.setPath(QFileInfo(dir.absolutePath()).absolutePath());
    }
    // The space free to unprivileged processes: 1000 blocks of 4096 bytes give 4096000.
    return qint64(volume.f_bavail) * qint64(volume.f_frsize);
}

} // namespace Global
