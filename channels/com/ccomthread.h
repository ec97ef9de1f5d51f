#pragma once

#include "cserialportthread.h"

#include <QElapsedTimer>

class CComServer;

// One modem line of the modem channel: opens its COM port, waits for the modem's DSR,
// checks the modem with "AT", then idles as a free line. It answers a ringing modem,
// dials when the server asks for a call, and on "CONNECT" runs the host's protocol
// over a CComChannel until the connection ends; then it hangs up ("+++", "ATH", DTR
// off), closes the port and starts again. Every wait of the dialogue has its limit.
//
// Thread: as CSerialPortThread; tryConnect() is called from the server's thread.
class CComThread : public CSerialPortThread
{
    Q_OBJECT

public:
    enum State {
        Opening = 0,
        WaitDevice = 1,
        CheckAt = 2,
        Free = 3,
        Dial = 4,
        Connect = 5,
        Reset = 6
    };

    // The classification of one modem line.
    enum Answer {
        Other = -1,
        None = 0,
        Error = 1,
        Ok = 2,
        Busy = 3,
        Ring = 4,
        ConnectLine = 5,
        NoCarrier = 6,
        NoDialtone = 7,
        NoAnswer = 8,
        EchoAt = 9,
        EchoDial = 10,
        EchoAnswer = 11
    };

    CComThread(const ComPortSettings& port, CComServer* server);

    // Takes a call of the abonent at number when the line is free; false otherwise.
    bool tryConnect(const QString& abonentName, const QString& number);

    // The classification of one line as read from the modem (CR and LF included).
    static Answer classify(const QByteArray& line);

protected:
    void run() override;
    int errorState() const override { return Reset; }
    int openingState() const override { return Opening; }

private:
    Q_DISABLE_COPY(CComThread)

    void handleOpening();
    void handleWaitDevice();
    void handleCheckAt();
    void handleFree();
    void handleDial();
    void handleConnect();
    void handleReset();
    void lineChecks();

    void connectionFailed(const QString& reason);
    void handOver(const QString& connectLine);
    void writeCommand(const QString& command, int waitMsecs);
    Answer readModemAnswer();
    bool outgoing() const;

    QString m_number;
    QString m_lastLine;
    QElapsedTimer m_timer;
};
