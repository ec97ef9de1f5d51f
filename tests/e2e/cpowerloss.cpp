/*
 * Replays a power loss from the log that the preloaded shim writes. Files are keyed by device and
 * inode, so renames and extra links do not hide them. watch only sets environment variables that
 * child processes inherit, and the destructor removes them, so processes started later are not
 * recorded. cut is meant for after the watched processes have finished: it truncates what they
 * left unflushed.
 */
#include "cpowerloss.h"

#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QPair>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using Inode = QPair<quint64, quint64>; // device, number

// The size of a file at its last flush, or -1; whether it was written after.
struct Flushed
{
    // -1 means no flush was seen.
    qint64 size = -1;
    // True when the inode's latest record is a write.
    bool written = false;
};

} // namespace

CPowerLoss::CPowerLoss(const QString& shim)
    : m_shim(shim)
    , m_log(m_dir.filePath(QStringLiteral("writes.log")))
{
}

CPowerLoss::~CPowerLoss()
{
    qunsetenv("LD_PRELOAD");
    qunsetenv("ORMIX_POWER_LOSS_LOG");
}

void CPowerLoss::watch()
{
    qputenv("ORMIX_POWER_LOSS_LOG", QFile::encodeName(m_log));
    qputenv("LD_PRELOAD", QFile::encodeName(m_shim));
}

QStringList CPowerLoss::cut(const QString& folder) const
{
    QHash<Inode, Flushed> files;
    QFile log(m_log);
    if (log.open(QIODevice::ReadOnly)) {
        // Later records override earlier ones, so only the latest counts per inode. A line with
        // fewer than three words, like the empty one after the last newline, is skipped. A flush
        // record carries its size as a fourth word.
        for (const QByteArray& line : log.readAll().split('\n')) {
            const QList<QByteArray> words = line.split(' ');
            if (words.size() < 3)
                continue;
            Flushed& file = files[{ words.at(1).toULongLong(), words.at(2).toULongLong() }];
            file.written = words.at(0) == "W";
            if (!file.written && words.size() > 3)
                file.size = words.at(3).toLongLong();
        }
    }
    QStringList cut;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat info {};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        // A file the log never names gets the default, not written, and is left as it is.
        const Flushed file = files.value({ quint64(info.st_dev), quint64(info.st_ino) });
        if (!file.written)
            continue;
        // -1 (never flushed) becomes 0. A flushed size above the current size keeps the file: a
        // flush at 5000 with 3000 on disk leaves 3000.
        const qint64 size = qBound(qint64(0), file.size, qint64(info.st_size));
        if (::truncate(QFile::encodeName(path).constData(), size) == 0)
            cut << path;
    }
    return cut;
}
