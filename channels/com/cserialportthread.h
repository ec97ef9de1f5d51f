#pragma once

#include "cabstractworkingprotocol.h"
#include "comportsettings.h"

#include <QMutex>
#include <QSerialPort>
#include <QString>
#include <QThread>

#include <atomic>

class CAbstractProtocol;
class CComChannel;
class CSerialServer;
class CSerialLine;

// What the modem thread and the dedicated-line thread share: one COM port, opened and
// set up from its record, and the hand-over of a connection on it to the host's
// protocol. The subclass runs the port's life in run() as a state machine.
//
// Thread: the object belongs to the server's thread, which starts it, reads state(),
// connectionId() and remoteAbonentName(), and calls stop(), disconnectFromAbonent()
// and keepAlive() at any time. run(), the line, the channel and the protocol live in
// the port's own thread; port errors are handled queued in the server's thread; the
// server's connected, notConnected and disconnected are emitted from the port's
// thread, so that they reach the host in order.
class CSerialPortThread : public QThread
{
    Q_OBJECT

public:
    CSerialPortThread(const ComPortSettings& port, CSerialServer* server, int channelType, const QString& source);
    ~CSerialPortThread() override;

    QString portName() const { return m_portName; }
    int state() const { return m_state.load(); }
    int connectionId() const { return m_connectionId; }
    void setConnectionId(int id) { m_connectionId = id; }
    QString remoteAbonentName() const;

    // Ends the port's life: the running connection first, then the loop of run().
    void stop();
    // Ends the running connection, if any.
    void disconnectFromAbonent();
    // Keeps the running connection after its exchange.
    void keepAlive();

    // A tunable "Details/<key>" of a line thread; the caller keeps it for the process.
    static int detail(const char* key, int defaultValue, int min, int max);
    // The waits of both line kinds, "Details/<prefix>OpenInterval" and
    // "Details/<prefix>DsrCheckInterval"; the caller keeps them for the process.
    struct LineTimings
    {
        int openInterval;
        int dsrCheckInterval;
    };
    static LineTimings readLineTimings(const QString& prefix);

protected:
    // The state a port error sends the line to (never from resetGuardState()).
    virtual int errorState() const = 0;
    // The state in which a port error changes nothing.
    virtual int openingState() const = 0;

    bool hasSignal(QSerialPort::PinoutSignal signal) const;

    bool stopRequested() const { return m_stopRequested.load(); }
    // Sleeps in 10 ms steps; ends early on a stop.
    void pause(int msecs) const;
    // Moves the line from `from` to `to` unless a port error moved it meanwhile.
    bool advance(int from, int to);
    void setState(int state) { m_state.store(state); }

    void setStateText(const QString& text) const;
    void workLog(const QString& text, CAbstractWorkingProtocol::Type type = CAbstractWorkingProtocol::Plain) const;
    void log(const QString& text, int category) const;
    // Log line, channel state and work-log line with one text.
    void report(const QString& text, int category = 0) const;

    // The beginning and the end of run(): the line and the port's row.
    void beginRun();
    void endRun();
    // Opens the port and sets it up; false (after the failure pause) when it would not
    // open. The modem's reply to the initialisation string is left unread.
    bool openPort(int openInterval);
    // Reads and drops what the device has sent, waiting briefly for the rest of it.
    void discardInput();
    // Drops DTR, clears both buffers and closes the port.
    void closePort();

    // Runs one connection over the channel in the thread's event loop until the
    // protocol finishes; outgoing presets the called name. Afterwards the protocol is
    // still there for finishConnection().
    void runConnection(CComChannel* channel, bool outgoing, bool keepConnection = false, int keepTimeout = 0);
    // Reports the connection's end to the server, deletes the protocol; returns the
    // protocol's abonent name.
    QString finishConnection(bool reportCalledName);

    void setRemoteAbonentName(const QString& name);
    // The same with m_mutex already held.
    void setRemoteAbonentNameLocked(const QString& name) { m_remoteAbonentName = name; }

    CSerialLine* line() const { return m_line; }
    CSerialServer* server() const { return m_server; }
    int channelStateId() const { return m_channelStateId; }

    mutable QMutex m_mutex; // non-recursive; guards m_protocol, m_remoteAbonentName and leaving Free

    const QString m_portName;
    const QString m_initString;
    const int m_baudRate;
    const int m_flowControl;
    const int m_dataBits;
    const int m_parity;
    const int m_stopBits;

private slots:
    void comPortError(QSerialPort::SerialPortError error, const QString& errorText);
    // Runs in the port's thread (direct connection), see the class comment.
    void remoteAbonentNameChanged(const QString& name);

private:
    Q_DISABLE_COPY(CSerialPortThread)

    void setUpPort();

    CSerialServer* const m_server;
    const int m_channelType;
    const QString m_source;
    int m_connectionId = 0;
    int m_channelStateId = 0;
    std::atomic_bool m_stopRequested { false };
    std::atomic_int m_state { 0 };
    CAbstractProtocol* m_protocol = nullptr;
    QString m_remoteAbonentName;
    CSerialLine* m_line = nullptr;
};
