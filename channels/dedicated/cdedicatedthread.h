#pragma once

#include "cserialportthread.h"

class CDedicatedServer;

// One dedicated line: a permanent serial line to one abonent, the one whose dedicated-line
// settings name this port; no other name is taken on it. Nothing is dialled: a
// connection runs whenever the far end's DTR shows here as carrier (DCD), over a
// CDedicatedChannel, and after it the line waits for DSR and carrier again with the
// port still open. Without keepConnection DTR drops for 200 ms after each connection,
// so that the far end sees it end. A port error closes and reopens the port.
//
// Thread: as CSerialPortThread.
class CDedicatedThread : public CSerialPortThread
{
    Q_OBJECT

public:
    enum State {
        Opening = 0,
        WaitDevice = 1,
        WaitCarrier = 2,
        Connected = 3,
        Reopen = 4
    };

    // keepConnection: the channel's setting when the line was built (a change rebuilds
    // every line).
    CDedicatedThread(const ComPortSettings& port, CDedicatedServer* server, bool keepConnection);

protected:
    void run() override;
    int errorState() const override { return Reopen; }
    int openingState() const override { return Opening; }

private:
    Q_DISABLE_COPY(CDedicatedThread)

    void handleOpening();
    void handleWaitDevice();
    void handleWaitCarrier();
    void handleConnected();
    void handleReopen();
    void lineChecks();
    bool leadsTo(const QString& name, const QByteArray* abonentSettings) const;

    const bool m_keepConnection;
};
