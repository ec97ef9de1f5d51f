#pragma once

#include "cstagetimes.h"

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

inline bool syncFolder(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool synced = false;
    {
        CStageTimes::Scope flush(CStageTimes::Disk);
        synced = ::fsync(fd) == 0;
    }
    ::close(fd);
    return synced;
}

} // namespace FileSync
