#pragma once

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QVector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// A port on 127.0.0.1 for something a test starts later (a daemon, a peer), that no
// other test on this machine gets before it is bound. A port the kernel hands out for
// bind(0) lies in its ephemeral range, where any outgoing connection or any other test
// may take it between the probe and the bind. These ports lie below that range, and a
// lock file per port, held while this process lives, keeps them from every other test
// that asks here; a port something else has bound is passed over.
namespace FreePort {

const quint16 First = 20000;

// The first port of the kernel's ephemeral range (ip_local_port_range).
inline quint16 ephemeralStart()
{
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    const int start = range.open(QIODevice::ReadOnly) ? range.readAll().simplified().split(' ').value(0).toInt() : 0;
    return quint16(start > First + 1000 ? qMin(start, 65536) - 1 : 32767);
}

// A lock that nobody holds on the port's file, kept open until the process ends.
inline bool reserve(const QDir& folder, quint16 port)
{
    const QByteArray path = QFile::encodeName(folder.filePath(QString::number(port)));
    int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fd = ::open(path.constData(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    QTcpServer probe;
    if (probe.listen(QHostAddress::LocalHost, port))
        return true;
    ::close(fd);
    return false;
}

} // namespace FreePort

inline quint16 freePort()
{
    static QMutex mutex;
    QMutexLocker lock(&mutex);
    // Shared by the tests of every user, as the temporary folder is.
    const QDir folder(QDir::temp().filePath(QStringLiteral("ormix-test-ports")));
    if (QDir().mkpath(folder.path()))
        ::chmod(QFile::encodeName(folder.path()).constData(), S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO);
    const quint16 last = FreePort::ephemeralStart();
    const int count = last - FreePort::First + 1;
    const int start = int(QRandomGenerator::global()->bounded(count));
    for (int i = 0; i < count; ++i) {
        const quint16 port = quint16(FreePort::First + (start + i) % count);
        if (FreePort::reserve(folder, port))
            return port;
    }
    return 0;
}

// Whether something accepts connections on the port of 127.0.0.1 now.
inline bool isListening(quint16 port)
{
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    return probe.waitForConnected(200);
}
