/*
 * Runs one end of a small framed exchange over a CChannel on a timer, and keeps process-wide
 * counts that the tests read. Each tick first drains the input that has arrived. It then hangs up
 * if a stop was asked or the channel dropped; otherwise it sends the card once, the payload in
 * blocks and one done frame. It ends the connection only when done is sent, the peer's done has
 * come and stayOpen is false.
 */
#include "ciptestprotocol.h"

#include "cchannel.h"

#include <QDataStream>
#include <QTimer>

namespace {

const char FrameCard = 1;
const char FrameData = 2;
const char FrameDone = 3;
const int HeaderSize = 4;
const int MaxDataFrame = 1024 * 1024;

// Shared by every protocol in the process; tests clear them with resetCounts before each case.
std::atomic<qint64> g_receivedPayload { 0 };
std::atomic<qint64> g_arrivals { 0 };

} // namespace

CIpTestProtocol::CIpTestProtocol(CChannel* channel, const CIpTestProtocolConfig& config)
    : CAbstractProtocol(channel)
    , m_config(config)
{
}

CIpTestProtocol::~CIpTestProtocol() = default;

qint64 CIpTestProtocol::receivedPayload() { return g_receivedPayload; }

qint64 CIpTestProtocol::arrivals() { return g_arrivals; }

void CIpTestProtocol::resetCounts()
{
    g_receivedPayload = 0;
    g_arrivals = 0;
}

void CIpTestProtocol::inputArrived()
{
    ++g_arrivals;
}

void CIpTestProtocol::start()
{
    CAbstractProtocol::start();
    // The timer is made once, so a second start() restarts it without connecting tick twice.
    if (!m_timer) {
        m_timer = new QTimer(this);
        connect(m_timer, &QTimer::timeout, this, &CIpTestProtocol::tick);
    }
    m_timer->start(m_config.tickInterval);
}

void CIpTestProtocol::stop()
{
    // Only sets the atomic flag; the next tick, in the protocol's own thread, does the hang-up.
    if (!m_config.ignoreStop)
        m_stopRequested = true;
}

void CIpTestProtocol::tick()
{
    if (m_ended)
        return;
    // What arrived before the peer hung up is still read.
    readFrames();
    if (m_stopRequested || !channel()->isConnected()) {
        end();
        return;
    }
    if (!m_cardSent && !m_config.name.isEmpty()) {
        writeFrame(FrameCard, m_config.name.toUtf8());
        m_cardSent = true;
    }
    if (m_cardSent)
        sendPayload();
    if (m_doneSent && m_peerDone && !m_config.stayOpen)
        end();
}

void CIpTestProtocol::readFrames()
{
    // Asks for exactly the bytes that complete the header or the frame, so no read takes bytes of
    // the next frame. With the card "Peer" the header gives 5 (type byte plus body), then 5 more
    // bytes are read and split.
    forever {
        const int wanted = m_frameLength < 0 ? HeaderSize - m_frame.size() : m_frameLength - m_frame.size();
        const QByteArray part = channel()->read(wanted);
        if (part.isEmpty())
            return;
        m_frame += part;
        if (m_frameLength < 0 && m_frame.size() == HeaderSize) {
            QDataStream in(m_frame);
            quint32 length = 0;
            in >> length;
            m_frameLength = int(length);
            m_frame.clear();
        } else if (m_frameLength >= 0 && m_frame.size() == m_frameLength) {
            handleFrame(m_frame.at(0), m_frame.mid(1));
            m_frame.clear();
            m_frameLength = -1;
        }
    }
}

void CIpTestProtocol::handleFrame(char type, const QByteArray& body)
{
    if (type == FrameCard) {
        const QString name = QString::fromUtf8(body);
        setRemoteAbonentName(name);
        if (m_config.announce)
            emit remoteAbonentNameChanged(name);
    } else if (type == FrameData) {
        g_receivedPayload += body.size();
        setUseful(true);
    } else if (type == FrameDone) {
        m_peerDone = true;
    }
}

void CIpTestProtocol::sendPayload()
{
    while (m_sent < m_config.payloadBytes) {
        const int free = channel()->freeWriteSpace();
        if (free <= 0)
            return;
        // Each block is capped by the room the channel reports, by 1 MiB and by what is left:
        // 30000 bytes with 4096 free gives a 4096-byte body first.
        const int size = int(qMin<qint64>(qMin(free, MaxDataFrame), m_config.payloadBytes - m_sent));
        writeFrame(FrameData, QByteArray(size, 'x'));
        m_sent += size;
    }
    if (!m_doneSent) {
        writeFrame(FrameDone, QByteArray());
        m_doneSent = true;
    }
}

void CIpTestProtocol::writeFrame(char type, const QByteArray& body)
{
    QByteArray frame;
    QDataStream out(&frame, QIODevice::WriteOnly);
    out << quint32(body.size() + 1);
    frame.append(type);
    frame.append(body);
    channel()->write(frame);
}

void CIpTestProtocol::end()
{
    // A tick still queued after the end returns at once.
    m_ended = true;
    m_timer->stop();
    channel()->disconnectFromAbonent();
    emit finished();
}
