#include "globalfiles.h"
#include "globalfiledescriptors.h"
#include "globalfiles_p.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>

namespace Global {
namespace {

// A name of exactly eight digits, as the file system gives it.
bool parseEightDigits(const char* name, quint32* number)
{
    quint32 value = 0;
    for (int i = 0; i < 8; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return false;
        value = value * 10 + quint32(name[i] - '0');
    }
    *number = value;
    return name[8] == '\0';
}

// The numbers of the held folder's sub-folders named with eight digits, ascending. The
// names are parsed as they come: a QString per entry, a sort of strings or a file-info
// object per entry were most of an ormixClient run with ten thousand messages queued.
QVector<quint32> numberedFolders(const Platform::FolderHandle& folder)
{
    QVector<quint32> numbers;
    folder.forEachEntry([&numbers](const char* name, mode_t type) {
        quint32 number = 0;
        if (type == S_IFDIR && parseEightDigits(name, &number))
            numbers.append(number);
    });
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// Whether the held folder has an entry of the name, whatever it is.
bool holds(const Platform::FolderHandle& folder, const QString& name)
{
    struct stat info {};
    return folder.stat(QFile::encodeName(name), &info);
}

QMutex g_counterMutex;
QHash<QString, qint64> g_dirCounters;
QHash<QString, qint64> g_taskCounters;

} // namespace

QVector<quint32> numberedDirNumbers(const QDir& dir)
{
    return numberedFolders(openFolderAt(dir.absolutePath()));
}

QString numberedDirName(quint32 number)
{
    return QStringLiteral("%1").arg(number, 8, 10, QLatin1Char('0'));
}

namespace {

// nextDirName of the held folder at key.
QString nextNameIn(const Platform::FolderHandle& folder, const QString& key)
{
    QMutexLocker lock(&g_counterMutex);
    qint64 start = 0;
    if (g_dirCounters.contains(key)) {
        start = g_dirCounters.value(key);
    } else {
        const QVector<quint32> numbers = numberedFolders(folder);
        start = numbers.isEmpty() ? 0 : numbers.last();
    }
    for (qint64 number = start + 1; number <= start + 100; ++number) {
        const QString name = numberedDirName(quint32(number));
        if (!holds(folder, name)) {
            g_dirCounters.insert(key, number);
            return name;
        }
    }
    return QString();
}

// takeNextName in the held folder parent.
bool takeNextNameIn(const Platform::FolderHandle& held, const QDir& parent, int attempts,
                    const std::function<bool(const QString&)>& take, QString* path)
{
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const QString name = nextNameIn(held, parent.absolutePath());
        if (name.isEmpty())
            break;
        *path = parent.absoluteFilePath(name);
        if (take(*path))
            return true;
        if (errno != EEXIST)
            return false;
    }
    errno = EEXIST;
    return false;
}

void flushAfterMove(const Platform::FolderHandle& folder, const QString& path)
{
    if (!folder.sync())
        logFileEvent(QStringLiteral("Не удалось сбросить на диск каталог %1. %2").arg(path, qt_error_string(errno)));
}

} // namespace

QString nextDirName(const QDir& dir)
{
    return nextNameIn(openFolderAt(dir.absolutePath()), dir.absolutePath());
}

bool takeNextName(const QDir& parent, int attempts, const std::function<bool(const QString&)>& take, QString* path)
{
    return takeNextNameIn(openFolderAt(parent.absolutePath()), parent, attempts, take, path);
}

bool renameToNextName(const QString& path, const QDir& parent, int attempts, QString* newPath, bool lasting)
{
    QByteArray name;
    const Platform::FolderHandle from = openFolderOf(path, &name);
    const Platform::FolderHandle to = openFolderAt(parent.absolutePath());
    if (!from.isOpen() || !to.isOpen())
        return false;
    if (!Platform::isPlainName(name)) {
        errno = EINVAL;
        return false;
    }
    const auto renameTo = [&](const QString& target) {
        return from.renameToFree(name, to, QFile::encodeName(QFileInfo(target).fileName()));
    };
    if (!takeNextNameIn(to, parent, attempts, renameTo, newPath))
        return false;
    if (lasting) {
        const QString left = QFileInfo(path).absolutePath();
        flushAfterMove(to, parent.absolutePath());
        // A copy built under a hidden name beside its place has one folder to flush.
        if (left != parent.absolutePath())
            flushAfterMove(from, left);
    }
    return true;
}

QString nextTaskFileName(const QDir& dir)
{
    const QString key = dir.path();
    QMutexLocker lock(&g_counterMutex);
    const Platform::FolderHandle folder = openFolderAt(dir.absolutePath());
    qint64 first = 1;
    if (g_taskCounters.contains(key)) {
        first = g_taskCounters.value(key) + 1;
    } else {
        const QStringList names = entryNames(folder, S_IFREG, QStringLiteral(".task"));
        if (!names.isEmpty())
            first = QFileInfo(names.last()).completeBaseName().toLongLong() + 1;
    }
    for (qint64 number = first; number < first + 99; ++number) {
        const QString name = QStringLiteral("%1.task").arg(number, 8, 10, QLatin1Char('0'));
        if (!holds(folder, name)) {
            g_taskCounters.insert(key, number);
            return name;
        }
    }
    return QStringLiteral("_%1.task").arg(randomNumber());
}

} // namespace Global
