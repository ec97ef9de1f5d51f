#include "cconnectionflood.h"

#include <QElapsedTimer>
#include <QtEndian>

#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

const int PollMs = 1;

struct Connection
{
    int fd = -1;
    bool connecting = true;
    QByteArray pending; // the opening, until it is sent
};

sockaddr_in ip4(quint32 address, quint16 port)
{
    sockaddr_in result {};
    result.sin_family = AF_INET;
    result.sin_port = qToBigEndian(port);
    result.sin_addr.s_addr = qToBigEndian(address);
    return result;
}

void closeWithReset(int fd)
{
    const linger reset { 1, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    ::close(fd);
}

int openFrom(quint32 source, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const sockaddr_in from = ip4(source, 0);
    const sockaddr_in to = ip4(0x7f000001, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0
        || (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends what it can of the opening; false when the connection is gone.
bool sendPending(Connection& connection)
{
    while (!connection.pending.isEmpty()) {
        const ssize_t sent = ::send(connection.fd, connection.pending.constData(), size_t(connection.pending.size()), MSG_NOSIGNAL);
        if (sent < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        connection.pending.remove(0, int(sent));
    }
    return true;
}

// Reads and drops what came; false once the peer has closed.
bool drain(int fd)
{
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got > 0)
            continue;
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

} // namespace

CConnectionFlood::CConnectionFlood(quint16 port, const QList<QHostAddress>& sources, Opening opening, int held, int rate)
    : m_port(port)
    , m_sources(sources)
    , m_opening(std::move(opening))
    , m_held(qMax(1, held))
    , m_rate(qMax(1, rate))
{
    m_thread = std::thread([this] { run(); });
}

CConnectionFlood::~CConnectionFlood()
{
    m_stop = true;
    m_thread.join();
}

QList<QHostAddress> CConnectionFlood::rotatingSources(int count)
{
    QList<QHostAddress> sources;
    for (int i = 0; i < count; ++i)
        sources << QHostAddress(quint32(0x7f020000 + (i / 250) * 256 + i % 250 + 1));
    return sources;
}

void CConnectionFlood::run()
{
    std::deque<Connection> connections;
    std::vector<pollfd> polled;
    QElapsedTimer clock;
    clock.start();
    qint64 next = 0;
    while (!m_stop) {
        const bool due = next < clock.elapsed() * m_rate / 1000;
        while (due && int(connections.size()) >= m_held) {
            closeWithReset(connections.front().fd);
            connections.pop_front();
        }
        const int fd = due ? openFrom(m_sources.at(int(next % m_sources.size())).toIPv4Address(), m_port) : -1;
        if (due)
            ++next;
        if (fd >= 0) {
            connections.push_back({ fd, true, m_opening ? m_opening(next - 1) : QByteArray() });
            ++m_opened;
        }
        polled.clear();
        for (const Connection& connection : connections)
            polled.push_back({ connection.fd, short(POLLIN | (connection.connecting || !connection.pending.isEmpty() ? POLLOUT : 0)), 0 });
        ::poll(polled.data(), nfds_t(polled.size()), fd >= 0 ? 0 : PollMs);
        std::deque<Connection> kept;
        for (size_t i = 0; i < connections.size(); ++i) {
            Connection& connection = connections[i];
            const short events = polled[i].revents;
            bool alive = !(events & (POLLERR | POLLHUP)) || (events & POLLIN);
            if (alive && (events & POLLOUT)) {
                connection.connecting = false;
                alive = sendPending(connection);
            }
            if (alive && (events & POLLIN))
                alive = drain(connection.fd);
            if (alive)
                kept.push_back(connection);
            else
                closeWithReset(connection.fd);
        }
        connections.swap(kept);
    }
    for (const Connection& connection : connections)
        closeWithReset(connection.fd);
}
