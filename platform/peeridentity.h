#pragma once

#include <QString>
#include <QVector>

// Who is at the other end of a local TCP connection, as the kernel tells it, never as
// the peer says.
namespace Platform {

// The account that owns the TCP socket on this machine whose own end is
// (address, port) and whose remote end is (remoteAddress, remotePort); IPv4
// addresses in host order. Looked up in the kernel's table of IPv4 TCP sockets
// ("/proc/net/tcp", or the table given). False when no such socket is listed.
bool tcpSocketOwner(quint32 address, quint16 port, quint32 remoteAddress, quint16 remotePort, uint* userId,
                    const QString& table = QString());

// The groups of an account: its primary group first, then the groups it is a member
// of. Empty for an account the system does not know.
QVector<uint> userGroupIds(uint userId);

} // namespace Platform
