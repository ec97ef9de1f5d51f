/*
 * Builds the frames and connections for peers that claim known abonent names from matching
 * loopback addresses. The constructor prepares compressed oversized records and connects one lying
 * peer per record. round() offers and sends all of them before collecting the daemon's refusals.
 * beginFrames() hands a flood the openings of frames that never finish.
 */
#include "chostileabonents.h"

#include "cconnectionflood.h"
#include "clyingpeer.h"

#include "cpacketerror.h"
#include "cpacketmessage.h"

QString CHostileAbonents::abonentName(int i)
{
    // Two digits, zero padded: i = 7 gives Peer07.
    return QStringLiteral("Peer%1").arg(i, 2, 10, QLatin1Char('0'));
}

QHostAddress CHostileAbonents::abonentAddress(int i)
{
    return QHostAddress(quint32(0x7f000401 + i));
}

QList<CWorkstation::Peer> CHostileAbonents::abonents(int count)
{
    QList<CWorkstation::Peer> peers;
    for (int i = 0; i < count; ++i)
        peers.append({ abonentName(i), freePort(), QString(), QByteArray(), abonentAddress(i).toString() });
    return peers;
}

std::unique_ptr<CConnectionFlood> CHostileAbonents::beginFrames(quint16 port, int count, int frameSize)
{
    QList<QHostAddress> sources;
    for (int i = 0; i < count; ++i)
        sources.append(abonentAddress(i));
    const CConnectionFlood::Opening opening = [count, frameSize](qint64 n) {
        // The flood picks source n % count as well, so each connection names the abonent of its
        // own address.
        return CLyingPeer::versionFrame() + CLyingPeer::cardFrame(abonentName(int(n % count)))
            + CLyingPeer::frameHead(CPacketMessage::Type, quint32(frameSize));
    };
    // Slowly enough that each has introduced itself before the next comes; the frame's
    // type counts in its length.
    const int rate = 20;
    // The length frameSize counts the 2 type bytes already sent in the head, which leaves
    // frameSize - 2. Sending frameSize - 3 holds back the last byte: 1000 gives 997 filler bytes.
    // With held = count and no dropping, one frame stays open per abonent.
    return std::make_unique<CConnectionFlood>(CConnectionFlood::Options{ port, sources, opening, frameSize - 3, count, rate, false });
}

CHostileAbonents::CHostileAbonents(quint16 port, int records)
{
    // The records first: building one takes seconds in a slow build, and a peer that is
    // introduced and then silent that long is ended by B's silence time-out.
    for (int i = 0; i < records; ++i) {
        CPacketMessage record;
        record.record = CLyingPeer::recordListing(id(i), abonentName(i), ListedAttachments);
        m_frames.append(CLyingPeer::frameOf(record));
        m_sizes.append(record.record.size());
    }
    for (int i = 0; i < records; ++i) {
        m_peers.push_back(std::make_unique<CLyingPeer>());
        m_peers.back()->connectTo(port, abonentName(i), abonentAddress(i));
    }
}

CHostileAbonents::~CHostileAbonents() = default;

bool CHostileAbonents::round(const std::function<void()>& step)
{
    bool answered = true;
    for (int i = 0; i < int(m_peers.size()); ++i) {
        // Only an accepted offer (code 0) is followed by the record; any other code, or no answer,
        // marks the round failed.
        if (m_peers[size_t(i)]->offer(0, id(i), m_sizes.at(i)) == 0)
            m_peers[size_t(i)]->send(m_frames.at(i));
        else
            answered = false;
        step();
    }
    for (const auto& peer : m_peers) {
        if (peer->waitFrame(CPacketError::Type))
            ++m_refused;
        else
            answered = false;
        step();
    }
    return answered;
}

QString CHostileAbonents::id(int i)
{
    return QStringLiteral("huge-%1").arg(i);
}
