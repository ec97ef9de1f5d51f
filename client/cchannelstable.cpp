/*
 * Decodes the daemon's channel table from a QDataStream at the IPC stream version: a group count,
 * then each group's type, name, state and counted lines; lineCount totals the lines over all
 * groups.
 */
#include "cchannelstable.h"

#include "cipcpacket.h"
#include "storestream.h"

#include <QDataStream>

bool CChannelsTable::read(const QByteArray& data)
{
    // Cleared first, so a new read never mixes in old groups.
    m_groups.clear();
    QDataStream stream(data);
    stream.setVersion(CIpcPacket::StreamVersion);
    qint32 groups = 0;
    stream >> groups;
    StoreStream::readEach(stream, groups, [&]() {
        Group group;
        qint32 count = 0;
        stream >> group.type >> group.name >> group.state >> count;
        StoreStream::readEach(stream, count, [&]() {
            Line line;
            stream >> line.name >> line.state >> line.in >> line.out;
            group.lines.append(line);
        });
        m_groups.append(group);
    });
    return stream.status() == QDataStream::Ok;
}

int CChannelsTable::lineCount() const
{
    int count = 0;
    for (const Group& group : m_groups)
        count += group.lines.size();
    return count;
}
