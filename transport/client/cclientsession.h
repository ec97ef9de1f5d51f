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
    // Connects and starts the handshake only. The daemon answers at its next poll of
    // the connection, so a caller does its work meanwhile and then calls announce.
    CTransportIpcClient::Result begin();
    // After begin: the rest of the handshake, the daemon's word on the hello, the notice
    // and the end of the connection. The notice waits for that word: one sent behind the
    // hello could reach the daemon before the connection is accepted and be lost.
    CTransportIpcClient::Result announce(const CIpcPacket& notice);
    // Sends one notice and waits until it has left.
    bool send(const CIpcPacket& packet);
    void close();

    CTransportIpcClient& client() { return m_client; }

private:
    CTransportIpcClient::Result connect();

    CTransportIpcClient m_client;
};
