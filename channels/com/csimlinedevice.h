#pragma once

#include "csimlinesignals.h"

#include <QByteArray>
#include <QString>

// The far end of a simulated line: what a modem or the other side of a cable would
// be. It makes a pseudo-terminal, links its line side at <path> (so "sim:<path>" opens
// it) and creates the signal block beside it. Bytes the line writes are read here;
// bytes written here arrive at the line.
//
// Thread: one owner thread; the signal block may be touched from any.
class CSimLineDevice
{
public:
    explicit CSimLineDevice(const QString& path);
    ~CSimLineDevice();

    bool open();
    bool isOpen() const { return m_master >= 0; }
    QString path() const { return m_path; }
    QString lineName() const; // "sim:<path>"

    // The device side of the pseudo-terminal, non-blocking, for poll().
    int descriptor() const { return m_master; }
    // What the line wrote since the last call; empty when nothing waits.
    QByteArray readAvailable();
    // Bytes taken for the line; may be fewer when its input is full.
    qint64 write(const QByteArray& data);

    CSimLineSignals& lineSignals() { return m_signals; }

private:
    Q_DISABLE_COPY(CSimLineDevice)

    void close();

    const QString m_path;
    int m_master = -1;
    int m_slave = -1; // kept open so the device side never sees a hang-up between users
    CSimLineSignals m_signals;
};
