#include "peeridentity.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Platform {

namespace {

// One end of a TCP connection in the kernel's socket-diagnostics form: the address
// in network order (an IPv4 one in the first word) and the port.
struct _CEndpoint
{
    int family = AF_UNSPEC;
    quint32 address[4] = {};
    quint16 port = 0; // network order
};

bool endpointOf(const sockaddr_storage& storage, _CEndpoint* endpoint)
{
    if (storage.ss_family == AF_INET) {
        const auto& address = reinterpret_cast<const sockaddr_in&>(storage);
        endpoint->family = AF_INET;
        endpoint->address[0] = address.sin_addr.s_addr;
        endpoint->port = address.sin_port;
        return true;
    }
    if (storage.ss_family == AF_INET6) {
        const auto& address = reinterpret_cast<const sockaddr_in6&>(storage);
        endpoint->family = AF_INET6;
        std::memcpy(endpoint->address, &address.sin6_addr, sizeof endpoint->address);
        endpoint->port = address.sin6_port;
        return true;
    }
    return false;
}

// "::ffff:a.b.c.d" as the IPv4 address it stands for.
bool unmapped(_CEndpoint* endpoint)
{
    if (endpoint->family != AF_INET6 || endpoint->address[0] != 0 || endpoint->address[1] != 0
        || endpoint->address[2] != htonl(0xffff))
        return false;
    endpoint->family = AF_INET;
    endpoint->address[0] = endpoint->address[3];
    endpoint->address[1] = endpoint->address[2] = endpoint->address[3] = 0;
    return true;
}

bool sameSocket(const inet_diag_sockid& id, const _CEndpoint& own, const _CEndpoint& remote)
{
    const size_t size = own.family == AF_INET ? 4 : 16;
    return id.idiag_sport == own.port && id.idiag_dport == remote.port && std::memcmp(id.idiag_src, own.address, size) == 0
        && std::memcmp(id.idiag_dst, remote.address, size) == 0;
}

// A listening socket the kernel found for a local address: bound to it or to any
// address, of either family (one of IPv6 may take IPv4 connections), on the port.
bool listenerFor(const inet_diag_sockid& id, const _CEndpoint& own)
{
    return id.idiag_sport == own.port && id.idiag_dport == 0;
}

// Asks the kernel for the one TCP socket whose own end is "own" and remote end
// "remote" in the state (TCP_ESTABLISHED, or TCP_LISTEN with no remote end); true with
// its owner when it exists in that state.
bool socketOwner(const _CEndpoint& own, const _CEndpoint& remote, int state, uint* userId)
{
    const int link = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (link < 0)
        return false;
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query {};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = quint8(own.family);
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = 1u << state;
    query.request.id.idiag_sport = own.port;
    query.request.id.idiag_dport = remote.port;
    std::memcpy(query.request.id.idiag_src, own.address, sizeof own.address);
    std::memcpy(query.request.id.idiag_dst, remote.address, sizeof remote.address);
    query.request.id.idiag_cookie[0] = query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    bool found = false;
    if (::sendto(link, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == ssize_t(sizeof query)) {
        alignas(nlmsghdr) char answer[8192];
        ssize_t size = 0;
        do {
            size = ::recv(link, answer, sizeof answer, 0);
        } while (size < 0 && errno == EINTR);
        // An unknown socket comes back as an error message, never as a row.
        const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
        if (size > 0 && NLMSG_OK(header, size_t(size)) && header->nlmsg_type == SOCK_DIAG_BY_FAMILY
            && header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const auto* row = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            found = row->idiag_state == state
                && (state == TCP_LISTEN ? listenerFor(row->id, own)
                                        : row->idiag_family == own.family && sameSocket(row->id, own, remote));
            if (found)
                *userId = row->idiag_uid;
        }
    }
    ::close(link);
    return found;
}

// The system's entry of an account, pointing into buffer; null for an unknown one.
struct passwd* accountEntry(uint userId, struct passwd* entry, QByteArray& buffer)
{
    struct passwd* found = nullptr;
    buffer.resize(16384);
    if (::getpwuid_r(userId, entry, buffer.data(), size_t(buffer.size()), &found) != 0)
        return nullptr;
    return found;
}

} // namespace

bool tcpPeerOwner(qintptr descriptor, uint* userId)
{
    sockaddr_storage ours {};
    sockaddr_storage theirs {};
    socklen_t oursSize = sizeof ours;
    socklen_t theirsSize = sizeof theirs;
    _CEndpoint own;
    _CEndpoint remote;
    if (::getsockname(int(descriptor), reinterpret_cast<sockaddr*>(&ours), &oursSize) != 0
        || ::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&theirs), &theirsSize) != 0
        || !endpointOf(ours, &own) || !endpointOf(theirs, &remote))
        return false;
    // The peer's socket: its own end is our remote one.
    if (socketOwner(remote, own, TCP_ESTABLISHED, userId))
        return true;
    // A peer reached through a mapped address may hold a plain IPv4 socket.
    return unmapped(&remote) && unmapped(&own) && socketOwner(remote, own, TCP_ESTABLISHED, userId);
}

bool tcpListenerOwner(quint16 port, uint* userId)
{
    _CEndpoint own;
    own.family = AF_INET;
    own.address[0] = htonl(INADDR_LOOPBACK);
    own.port = htons(port);
    _CEndpoint none;
    none.family = AF_INET;
    return socketOwner(own, none, TCP_LISTEN, userId);
}

QVector<uint> userGroupIds(uint userId)
{
    struct passwd entry;
    QByteArray buffer;
    const struct passwd* found = accountEntry(userId, &entry, buffer);
    if (!found)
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

QString userNameOf(uint userId)
{
    struct passwd entry;
    QByteArray buffer;
    const struct passwd* found = accountEntry(userId, &entry, buffer);
    if (!found)
        return QString::number(userId);
    return QString::fromLocal8Bit(found->pw_name);
}

} // namespace Platform
