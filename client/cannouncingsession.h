#pragma once

#include "ctransportipcclient.h"

#include <QMutex>
#include <QThread>
#include <QWaitCondition>

class CIpcPacket;

// The connection of `ormixClient send`. The daemon answers each step of the handshake
// only at its next poll of the connection, so the handshake runs in this thread while
// the caller writes the message; the notice follows once the daemon has accepted the
// hello and the message is written.
class CAnnouncingSession final : public QThread
{
public:
    CAnnouncingSession() = default;
    // A notice never handed over is not sent; the thread has ended on return.
    ~CAnnouncingSession() override;

    // Hands over the notice and waits for the end of the connection: Ok or the reason.
    CTransportIpcClient::Result announce(const CIpcPacket& notice);

protected:
    void run() override;

private:
    void handOver(const CIpcPacket* notice);
    const CIpcPacket* waitForNotice();

    QMutex m_mutex;
    QWaitCondition m_handed;
    bool m_given = false;
    const CIpcPacket* m_notice = nullptr;
    CTransportIpcClient::Result m_result = CTransportIpcClient::NotReachable;
};
