#pragma once

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

// The active ports of a serial channel's settings file (Record: ChannelComSettings or
// ChannelDedicatedSettings), kept library-wide for the abonent editors. The file is read
// only when nothing was read yet or it is newer than the last read; a file that does not
// parse keeps the old list but its time is taken, a missing file changes nothing.
template<class Record>
void refreshActivePorts(const QString& path, QStringList* ports, QDateTime* readTime)
{
    const QFileInfo info(path);
    if (!readTime->isNull() && !(*readTime < info.lastModified()))
        return;
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = file.readAll();
    file.close();
    *readTime = info.lastModified();
    Record record;
    if (!record.fromByteArray(bytes).isEmpty())
        return;
    ports->clear();
    for (const auto& port : record.ports) {
        if (port.active)
            ports->append(port.port);
    }
}
