#pragma once

#include "ctransportipcclient.h"

#include <QString>

class CIpcPacket;

// ormixClient's connection to the transport daemon of its installation: the port of
// "Ports/transportIpc", the handshake with the installation's IPC key, and the
// program's own folder as its start folder.
class CClientSession
{
public:
    static const int Timeout = 5000;
    // How long a connection waits for a daemon that holds its lock but does not
    // listen yet: it is starting.
    static const int StartWait = 10000;

    // The port of "Ports/transportIpc"; the port given instead, when not 0.
    explicit CClientSession(int port = 0);

    // The port a daemon of this installation listens on as the settings stand now.
    static int settingsPort();

    // Connects and is accepted; Ok or the reason (CTransportIpcClient::resultText). A
    // daemon of this tree that is starting is waited for up to StartWait, which stderr
    // says once per process.
    CTransportIpcClient::Result open();
    // Sends one notice and waits until it has left.
    bool send(const CIpcPacket& packet);
    void close();

    CTransportIpcClient& client() { return m_client; }

private:
    CTransportIpcClient::Result connect();

    CTransportIpcClient m_client;
    int m_port;
};
