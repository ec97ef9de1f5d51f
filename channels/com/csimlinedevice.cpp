/*
 * Creates and drives the device end of a simulated line. open() makes a raw pseudo-terminal, links
 * its slave name at the configured path and creates the signal block beside it; close() undoes all
 * three. readAvailable() drains the non-blocking master side and credits the bytes taken to the
 * signal block, which lowers the line's in-transit count. write() pushes bytes the other way.
 */
#include "csimlinedevice.h"

#include "csimserialline.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

CSimLineDevice::CSimLineDevice(const QString& path)
    : m_path(path)
{
}

CSimLineDevice::~CSimLineDevice()
{
    close();
}

QString CSimLineDevice::lineName() const
{
    return CSimSerialLine::Prefix + m_path;
}

bool CSimLineDevice::open()
{
    // Reopening first drops any earlier terminal, link and block.
    close();
    termios raw {};
    ::cfmakeraw(&raw);
    char slaveName[128] = {};
    if (::openpty(&m_master, &m_slave, slaveName, &raw, nullptr) != 0)
        return false;
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    const QByteArray link = QFile::encodeName(m_path);
    ::unlink(link.constData());
    if (::symlink(slaveName, link.constData()) != 0 || !m_signals.open(m_path, true)) {
        close();
        return false;
    }
    return true;
}

void CSimLineDevice::close()
{
    if (m_master < 0)
        return;
    m_signals.close();
    ::unlink(QFile::encodeName(m_path).constData());
    ::close(m_master);
    ::close(m_slave);
    m_master = -1;
    m_slave = -1;
}

QByteArray CSimLineDevice::readAvailable()
{
    QByteArray result;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(m_master, chunk, sizeof(chunk));
        // The non-blocking read returns -1 once nothing waits, which ends the drain; the total is
        // credited once per call.
        if (got <= 0) {
            m_signals.addDeviceRead(result.size());
            return result;
        }
        result.append(chunk, int(got));
    }
}

qint64 CSimLineDevice::write(const QByteArray& data)
{
    if (data.isEmpty())
        return 0;
    const ssize_t put = ::write(m_master, data.constData(), size_t(data.size()));
    return put < 0 ? 0 : put;
}
