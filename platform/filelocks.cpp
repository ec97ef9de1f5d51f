#include "filelocks.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <sys/sysmacros.h>

namespace Platform {

// A line of /proc/locks reads "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10952805 0 EOF"
// (device major and minor in hexadecimal, the inode in decimal); a process waiting for
// the lock has "->" before the type and holds nothing.
bool hasFlock(const struct stat& file)
{
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return false;
    const QByteArray wanted = QByteArray::number(major(file.st_dev), 16).rightJustified(2, '0') + ':'
                            + QByteArray::number(minor(file.st_dev), 16).rightJustified(2, '0') + ':'
                            + QByteArray::number(quint64(file.st_ino));
    for (const QByteArray& line : locks.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 5 && fields.at(1) == "FLOCK" && fields.at(5) == wanted)
            return true;
    }
    return false;
}

} // namespace Platform
