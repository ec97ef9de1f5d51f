#pragma once

#include <QString>
#include <QVector>

// Who is at the other end of a local TCP connection, as the kernel tells it, never as
// the peer says.
namespace Platform {

// The account that owns the peer's end of a TCP connection on this machine
// (descriptor: our end), in either direction: a server learns who connected, a client
// who listens (an accepted socket is owned by its listening socket's account). The kernel is asked for the socket whose own end is the
// connection's remote address and port and whose remote end is ours; it counts only
// while that socket is established, so a peer that has already closed (its socket
// orphaned, the owner no longer told) is never identified. False when there is no
// such socket, as for a peer on another machine.
bool tcpPeerOwner(qintptr descriptor, uint* userId);

// The account that owns the socket listening on 127.0.0.1 at the port (bound to that
// address or to any), as the kernel tells it. False when none listens there.
bool tcpListenerOwner(quint16 port, uint* userId);

// The groups of an account: its primary group first, then the groups it is a member
// of. Empty for an account the system does not know.
QVector<uint> userGroupIds(uint userId);

// The account's login name; its number as text when the system does not know it.
QString userNameOf(uint userId);

} // namespace Platform
