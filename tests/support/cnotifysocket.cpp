/*
 * Binds a Unix datagram socket at a path and reads one datagram at a time, each wait bounded by
 * poll.
 */
#include "cnotifysocket.h"

#include <QFile>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

CNotifySocket::CNotifySocket(const QString& path)
    : m_fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // qstrncpy cuts a path longer than sun_path and always leaves it terminated.
    qstrncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof(address.sun_path));
    // A socket that failed to open leaves m_bound false as well.
    m_bound = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

CNotifySocket::~CNotifySocket()
{
    ::close(m_fd);
}

QByteArray CNotifySocket::receive(int timeoutMs)
{
    pollfd entry { m_fd, POLLIN, 0 };
    if (::poll(&entry, 1, timeoutMs) != 1)
        return QByteArray();
    char buffer[256];
    // A datagram longer than 256 bytes is cut to its first 256.
    const ssize_t size = ::recv(m_fd, buffer, sizeof(buffer), 0);
    return size > 0 ? QByteArray(buffer, int(size)) : QByteArray();
}
