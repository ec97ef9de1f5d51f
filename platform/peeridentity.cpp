#include "peeridentity.h"

#include <QFile>
#include <QtEndian>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace Platform {

namespace {

// "0100007F:1F4A": the address as the kernel prints the raw network-order word, then
// the port in hexadecimal.
QByteArray endpointText(quint32 address, quint16 port)
{
    return QByteArray::number(qToBigEndian(address), 16).rightJustified(8, '0').toUpper() + ':'
        + QByteArray::number(port, 16).rightJustified(4, '0').toUpper();
}

} // namespace

bool tcpSocketOwner(quint32 address, quint16 port, quint32 remoteAddress, quint16 remotePort, uint* userId,
                    const QString& table)
{
    QFile file(table.isEmpty() ? QStringLiteral("/proc/net/tcp") : table);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray local = endpointText(address, port);
    const QByteArray remote = endpointText(remoteAddress, remotePort);
    // Columns: sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    file.readLine();
    while (!file.atEnd()) {
        const QList<QByteArray> columns = file.readLine().simplified().split(' ');
        if (columns.size() < 8 || columns.at(1).toUpper() != local || columns.at(2).toUpper() != remote)
            continue;
        bool ok = false;
        const uint owner = columns.at(7).toUInt(&ok);
        if (!ok)
            return false;
        *userId = owner;
        return true;
    }
    return false;
}

QVector<uint> userGroupIds(uint userId)
{
    struct passwd entry;
    struct passwd* found = nullptr;
    QByteArray buffer(16384, '\0');
    if (::getpwuid_r(userId, &entry, buffer.data(), size_t(buffer.size()), &found) != 0 || !found)
        return {};
    int count = 64;
    QVector<gid_t> groups(count);
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(count);
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0)
            return { uint(found->pw_gid) };
    }
    QVector<uint> result { uint(found->pw_gid) };
    for (int i = 0; i < count; ++i) {
        if (!result.contains(uint(groups.at(i))))
            result.append(uint(groups.at(i)));
    }
    return result;
}

} // namespace Platform
