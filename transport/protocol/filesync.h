#pragma once

#include "cfolderflush.h"
#include "cstagetimes.h"
#include "globalfiledescriptors.h"

#include <QFile>
#include <QFileInfo>
#include <QString>

#include <fcntl.h>
#include <unistd.h>

// What a received message is made of must be on the disk before the peer hears that it
// arrived: file contents, and the folder entries that renames change.
namespace FileSync {

inline bool syncFile(QFile& file)
{
    if (!file.flush())
        return false;
    CStageTimes::Scope flush(CStageTimes::Disk);
    return ::fsync(file.handle()) == 0;
}

// A file written from offset on for length bytes has each whole stretch of
// WritebackStretch bytes that the write completed sent towards the disk, without
// waiting for it, so that the flush at the end of a large file finds little left to do
// and the disk works while the line does. A hint only: failures are for that flush.
const qint64 WritebackStretch = 8 << 20;

inline void startWriteback(QFile& file, qint64 offset, qint64 length)
{
    const qint64 end = (offset + length) / WritebackStretch * WritebackStretch;
    if (end <= offset)
        return;
    const qint64 start = offset / WritebackStretch * WritebackStretch;
    ::sync_file_range(file.handle(), start, end - start, SYNC_FILE_RANGE_WRITE);
}

// The file name of a held folder, reached as Global::openRegularFile reaches it.
inline bool syncFileAt(const Platform::FolderHandle& folder, const QByteArray& name)
{
    const int fd = Global::openRegularFile(folder, name, O_RDONLY);
    if (fd < 0)
        return false;
    CStageTimes::Scope flush(CStageTimes::Disk);
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

inline bool syncFolder(const QString& path)
{
    return CFolderFlush::syncFolder(path);
}

} // namespace FileSync
