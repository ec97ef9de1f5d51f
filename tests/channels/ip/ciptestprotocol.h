#pragma once

#include "cabstractprotocol.h"
#include "cabstractprotocolfactory.h"

#include <QByteArray>
#include <QString>

#include <atomic>

class QTimer;

// How the test protocol of one channel server behaves.
struct CIpTestProtocolConfig
{
    QString name;            // sent as the visiting card; empty: never identify
    qint64 payloadBytes = 0; // sent in blocks after the card, as freeWriteSpace allows
    bool stayOpen = false;   // keep the connection after the exchange
    bool ignoreStop = false; // a protocol that does not hear stop()
    bool announce = true;    // report the peer's name to the plug-in once learnt
    int tickInterval = 10;   // ms between ticks
};

// A small stand-in for the transport protocol: frames of a 32-bit length, a type
// byte and a body, read with the same "4 bytes, then the rest" requests. Each side
// sends its card, then its payload in blocks while the channel has room, then "done";
// both ends hang up once both are done, unless told to stay.
//
// Thread: lives and ticks in the connection thread; stop() from any thread.
class CIpTestProtocol : public CAbstractProtocol
{
    Q_OBJECT

public:
    CIpTestProtocol(CChannel* channel, const CIpTestProtocolConfig& config);
    ~CIpTestProtocol() override;

    void start() override;
    void stop() override;

    // Payload bytes received, and arrivals the plug-in told of, by every protocol of
    // the process.
    static qint64 receivedPayload();
    static qint64 arrivals();
    static void resetCounts();

public slots:
    void inputArrived();

private:
    void tick();
    void readFrames();
    void handleFrame(char type, const QByteArray& body);
    void sendPayload();
    void writeFrame(char type, const QByteArray& body);
    void end();

    const CIpTestProtocolConfig m_config;
    QTimer* m_timer = nullptr;
    std::atomic_bool m_stopRequested { false };
    bool m_cardSent = false;
    bool m_doneSent = false;
    bool m_peerDone = false;
    bool m_ended = false;
    qint64 m_sent = 0;
    QByteArray m_frame;
    int m_frameLength = -1;
};

class CIpTestProtocolFactory : public CAbstractProtocolFactory
{
public:
    explicit CIpTestProtocolFactory(const CIpTestProtocolConfig& config)
        : m_config(config)
    {
    }

    CAbstractProtocol* createProtocol(CChannel* channel) override { return new CIpTestProtocol(channel, m_config); }

private:
    const CIpTestProtocolConfig m_config;
};
