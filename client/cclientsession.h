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

    // The port of "Ports/transportIpc"; the port given instead, when not 0.
    explicit CClientSession(int port = 0);

    // The port a daemon of this installation listens on as the settings stand now.
    static int settingsPort();

    // Connects and is accepted; Ok or the reason (CTransportIpcClient::resultText).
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
