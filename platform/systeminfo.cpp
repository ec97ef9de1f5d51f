/*
 * Reads what the machine says of itself from /proc/cpuinfo, /proc/meminfo and /etc/os-release, and
 * answers clock and descriptor questions through system calls. Every file lookup goes through
 * fieldOf, which returns the value of the first line whose text before the separator, once
 * trimmed, equals the key. meminfoBytes builds on fieldOf for memory sizes. The functions keep no
 * state and may be called in any order.
 */
#include "systeminfo.h"

#include <QFile>
#include <QTextStream>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <vector>

namespace Platform {
namespace {

// The value of "key<sep>value" lines, as /proc/cpuinfo, /proc/meminfo and
// /etc/os-release write them.
QString fieldOf(const QString& path, const QString& key, QChar separator)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    QTextStream stream(&file);
    QString line;
    while (stream.readLineInto(&line)) {
        const int at = line.indexOf(separator);
        // Lines without the separator are skipped, and only the first matching line counts.
        if (at < 0 || line.left(at).trimmed() != key)
            continue;
        QString value = line.mid(at + 1).trimmed();
        // One pair of surrounding double quotes is stripped, as os-release writes them:
        // `PRETTY_NAME="Some OS 1"` gives `Some OS 1`.
        if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
            value = value.mid(1, value.size() - 2);
        return value;
    }
    return QString();
}

qint64 meminfoBytes(const QString& key)
{
    const QString value = fieldOf(QStringLiteral("/proc/meminfo"), key, QLatin1Char(':'));
    bool ok = false;
    // A meminfo value reads like "16318208 kB": its first word is kilobytes, so the result is
    // 16709844992 bytes. A missing key or a non-number gives -1.
    const qint64 kb = value.section(QLatin1Char(' '), 0, 0).toLongLong(&ok);
    return ok ? kb * 1024 : -1;
}

} // namespace

QString processorName()
{
    // Only the first processor's line is read; simplified collapses runs of inner spaces.
    return fieldOf(QStringLiteral("/proc/cpuinfo"), QStringLiteral("model name"), QLatin1Char(':')).simplified();
}

QString osProductName()
{
    return fieldOf(QStringLiteral("/etc/os-release"), QStringLiteral("PRETTY_NAME"), QLatin1Char('='));
}

QString osBuildNumber()
{
    return fieldOf(QStringLiteral("/etc/os-release"), QStringLiteral("VERSION_ID"), QLatin1Char('='));
}

QString osSystemRoot()
{
    return QStringLiteral("/");
}

MemoryStatus memoryStatus()
{
    MemoryStatus status;
    status.total = meminfoBytes(QStringLiteral("MemTotal"));
    status.available = meminfoBytes(QStringLiteral("MemAvailable"));
    // When either read fails, known is false and that field holds -1.
    status.known = status.total >= 0 && status.available >= 0;
    return status;
}

qint64 uptimeMs()
{
    timespec now {};
    // CLOCK_BOOTTIME counts time spent suspended as well; a failure gives 0.
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        return 0;
    // For example, 12 s and 345678901 ns give 12345 ms.
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool descriptorsAvailable(int count)
{
    std::vector<int> taken;
    while (int(taken.size()) < count) {
        // The first descriptor comes from /dev/null and each later one duplicates it. The loop
        // stops at the first failure, such as the process limit being reached.
        const int fd = taken.empty() ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : ::fcntl(taken.front(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            break;
        taken.push_back(fd);
    }
    // A count of 0 gives true; a negative count gives false, because the loop never runs.
    const bool available = int(taken.size()) == count;
    // Every descriptor taken is closed again, so the check leaves the process's table as it found
    // it.
    for (const int fd : taken)
        ::close(fd);
    return available;
}

} // namespace Platform
