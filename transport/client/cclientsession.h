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

    // Connects and is accepted; Ok or the reason (CTransportIpcClient::resultText).
    CTransportIpcClient::Result open();
    // Sends one notice and waits until it has left.
    bool send(const CIpcPacket& packet);
    void close();

    CTransportIpcClient& client() { return m_client; }

private:
    CTransportIpcClient::Result connect();

    CTransportIpcClient m_client;
};
