/*
 * Sends a sim:<path> port's data through the inherited QSerialPort code, while its modem signals
 * and transit counts go to the shared block at <path>.signals. open() needs that block to exist
 * before the port opens, and it resets the transit count once both are up. close() drops DTR so
 * the device end sees the line go. Each accepted write adds to the written count and an output
 * flush forgets it, so driverOutputQueue() can tell how many bytes still sit between the ends.
 */
#include "csimserialline.h"

#include <algorithm>

#include <poll.h>

const QString CSimSerialLine::Prefix = QStringLiteral("sim:");

CSimSerialLine::CSimSerialLine(const QString& name, QObject* parent)
    : CQtSerialLine(name, parent)
{
}

QString CSimSerialLine::deviceName() const
{
    // Strips the prefix: sim:/tmp/line1 gives /tmp/line1, the link the device end made.
    return portName().mid(Prefix.size());
}

bool CSimSerialLine::open()
{
    // Opened without create, so when the device end has made no block the port is not opened at
    // all.
    if (!m_signals.open(deviceName(), false))
        return false;
    if (CQtSerialLine::open()) {
        m_signals.forgetInTransit();
        return true;
    }
    m_signals.close();
    return false;
}

void CSimSerialLine::close()
{
    m_signals.setDataTerminalReady(false);
    m_signals.close();
    CQtSerialLine::close();
}

bool CSimSerialLine::setDataTerminalReady(bool set)
{
    if (!isOpen())
        return false;
    m_signals.setDataTerminalReady(set);
    return true;
}

bool CSimSerialLine::isDataTerminalReady()
{
    return m_signals.dataTerminalReady();
}

// A real port whose device vanished fails its signal read with a resource error; here
// the device end closing the pseudo-terminal is that vanishing.
bool CSimSerialLine::deviceGone() const
{
    pollfd entry = { portHandle(), 0, 0 };
    // A zero time-out makes poll only look; a hang-up or error on the descriptor means the master
    // side was closed.
    return entry.fd >= 0 && ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR)) != 0;
}

QSerialPort::PinoutSignals CSimSerialLine::pinoutSignals()
{
    if (deviceGone()) {
        emit errorOccurred(QSerialPort::ResourceError);
        return QSerialPort::NoSignal;
    }
    QSerialPort::PinoutSignals result = m_signals.inputs();
    if (m_signals.dataTerminalReady())
        result |= QSerialPort::DataTerminalReadySignal;
    return result;
}

qint64 CSimSerialLine::write(const QByteArray& data)
{
    const qint64 taken = CQtSerialLine::write(data);
    if (taken > 0)
        m_signals.addLineWritten(taken);
    return taken;
}

bool CSimSerialLine::clear(QSerialPort::Directions directions)
{
    const bool cleared = CQtSerialLine::clear(directions);
    if (directions & QSerialPort::Output)
        m_signals.forgetInTransit();
    return cleared;
}

qint64 CSimSerialLine::driverOutputQueue() const
{
    // What the line handed over includes what still sits in QSerialPort's own buffer.
    const qint64 pseudoTerminal = std::max<qint64>(0, m_signals.inTransit() - portBuffered());
    // For example, 100 bytes written, 30 read by the device and 20 still in QSerialPort's buffer
    // give 50 in the pseudo-terminal, plus what the device reports as queued.
    return pseudoTerminal + m_signals.outputQueued();
}
