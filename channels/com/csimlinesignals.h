#pragma once

#include <QSerialPort>
#include <QString>

#include <atomic>

// The modem-control signals of a simulated line, in a small block of shared memory
// (a file mapped by both ends, so the device end may be another process). The line
// sets DTR; the device end (a null modem, a modem emulator) sets DSR, DCD and RI and
// tells how many bytes it holds that the line wrote but that are not yet on the wire.
//
// Thread: any; every field is atomic.
class CSimLineSignals
{
public:
    CSimLineSignals() = default;
    ~CSimLineSignals();

    // The block of a line at path: "<path>.signals". create makes a fresh, zeroed,
    // owner-only file (the device end); otherwise an existing one is mapped.
    static QString blockPath(const QString& path);
    bool open(const QString& path, bool create);
    void close();
    bool isOpen() const { return m_block != nullptr; }

    bool dataTerminalReady() const;
    void setDataTerminalReady(bool set);
    // How often DTR changed: a pulse shorter than a look at the line still counts.
    quint32 dataTerminalReadyChanges() const;

    // DSR, DCD and RI as the device end sets them.
    QSerialPort::PinoutSignals inputs() const;
    void setInput(QSerialPort::PinoutSignal signal, bool set);

    qint64 outputQueued() const;
    void setOutputQueued(qint64 bytes);

    // Bytes between the two ends of the pseudo-terminal: what the line handed over less
    // what the device took. Without it a write would look gone before the device saw it.
    void addLineWritten(qint64 bytes);
    void addDeviceRead(qint64 bytes);
    qint64 inTransit() const;
    // After the line dropped what was in transit (a flush), or before its first use.
    void forgetInTransit();

private:
    Q_DISABLE_COPY(CSimLineSignals)

    struct Block
    {
        quint32 magic;
        std::atomic<quint32> dataTerminalReady;
        std::atomic<quint32> dataTerminalReadyChanges;
        std::atomic<quint32> inputs;
        std::atomic<qint64> outputQueued;
        std::atomic<qint64> lineWritten;
        std::atomic<qint64> deviceRead;
    };
    static_assert(std::atomic<quint32>::is_always_lock_free && std::atomic<qint64>::is_always_lock_free,
                  "the block is shared between processes");

    Block* m_block = nullptr;
    QString m_filePath;
    bool m_owner = false;
};
