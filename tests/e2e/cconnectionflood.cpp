/*
 * A worker thread opens non-blocking TCP connections to a local port at a capped rate, each bound
 * to the next source address, and serves them all from one poll loop. It sends each connection's
 * opening and then its filler as the socket accepts them, and reads and discards whatever arrives.
 * Any connection that fails or that the peer closes is closed with a reset. The destructor raises
 * m_stop, which the loop checks once per pass, and then joins the thread.
 */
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
const QByteArray Filler(64 * 1024, 'x');

struct Connection
{
    int fd = -1;
    bool connecting = true;
    QByteArray pending; // the opening, until it is sent
    qint64 bodyLeft = 0;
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
    // Linger on with a zero time makes close() send a reset instead of an orderly shutdown.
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
    // A non-blocking connect normally reports EINPROGRESS; run() sees the outcome later as POLLOUT
    // or an error.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0
        || (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends what it can of the opening, then of the filler; false when the connection is
// gone.
bool sendPending(Connection& connection)
{
    while (!connection.pending.isEmpty() || connection.bodyLeft > 0) {
        const bool opening = !connection.pending.isEmpty();
        const char* data = opening ? connection.pending.constData() : Filler.constData();
        const qint64 size = opening ? connection.pending.size() : qMin<qint64>(Filler.size(), connection.bodyLeft);
        const ssize_t sent = ::send(connection.fd, data, size_t(size), MSG_NOSIGNAL);
        // A full send buffer keeps the connection for the next POLLOUT; any other error ends it.
        if (sent < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        if (opening)
            connection.pending.remove(0, int(sent));
        else
            connection.bodyLeft -= sent;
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
        // recv() returning 0 means the peer closed, so this is true only when nothing more is
        // waiting.
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

} // namespace

CConnectionFlood::CConnectionFlood(const Options& options)
    : m_options(options)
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
    const Options& o = m_options;
    std::deque<Connection> connections;
    std::vector<pollfd> polled;
    QElapsedTimer clock;
    clock.start();
    qint64 next = 0;
    while (!m_stop) {
        // next counts attempts, and one is due while fewer have been made than the elapsed time
        // allows: at rate 1000 with 5 ms elapsed, attempts 0 to 4 are due. With dropOldest off, a
        // full set waits for the daemon to close one.
        const bool due = next < clock.elapsed() * o.rate / 1000 && (o.dropOldest || int(connections.size()) < o.held);
        while (due && int(connections.size()) >= o.held) {
            closeWithReset(connections.front().fd);
            connections.pop_front();
        }
        const int fd = due ? openFrom(o.sources.at(int(next % o.sources.size())).toIPv4Address(), o.port) : -1;
        // The attempt counts even when openFrom() fails, so that source is passed over and the
        // rate still holds.
        if (due)
            ++next;
        if (fd >= 0) {
            connections.push_back({ fd, true, o.opening ? o.opening(next - 1) : QByteArray(), o.bodyBytes });
            ++m_opened;
        }
        polled.clear();
        for (const Connection& connection : connections) {
            const bool sending = connection.connecting || !connection.pending.isEmpty() || connection.bodyLeft > 0;
            polled.push_back({ connection.fd, short(POLLIN | (sending ? POLLOUT : 0)), 0 });
        }
        ::poll(polled.data(), nfds_t(polled.size()), fd >= 0 ? 0 : PollMs);
        std::deque<Connection> kept;
        for (size_t i = 0; i < connections.size(); ++i) {
            Connection& connection = connections[i];
            const short events = polled[i].revents;
            // A hang-up or error that comes with readable data is still drained, so drain() sees
            // the close itself.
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
