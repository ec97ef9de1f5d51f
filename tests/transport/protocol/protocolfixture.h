#pragma once

// A transport protocol over one end of an in-memory line whose other end a test
// scripts frame by frame, and the frames such a peer sends.
#include "../manager/managerfixture.h"
#include "cmemorychannel.h"
#include "cpacketchallenge.h"
#include "cpacketcompatible.h"
#include "cpacketinfo.h"
#include "cpacketkeyproof.h"
#include "cpacketversion.h"
#include "ctransportpacketsfactory.h"
#include "ctransportprotocol.h"

#include <QCryptographicHash>
#include <QSharedPointer>
#include <QSignalSpy>
#include <QtEndian>
#include <QtTest>

#include <memory>

namespace ProtocolFixture {

inline const CBaseProtocol::Tuning QuietTuning{ 10, 0, 0, 1 << 20, 2000 };
inline const CTransportProtocol::Limits TestLimits{ 3, 50, 1, 200, 50 };

inline QByteArray frameOf(const CPacket& packet)
{
    QByteArray payload;
    QDataStream stream(&payload, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_5_11);
    packet.toDataStream(stream);
    QByteArray head(6, '\0');
    qToBigEndian<quint32>(quint32(payload.size() + 2), head.data());
    qToBigEndian<quint16>(packet.type(), head.data() + 4);
    return head + payload;
}

inline QByteArray version(int value)
{
    CPacketVersion packet;
    packet.version = value;
    return frameOf(packet);
}

inline QByteArray compatible(int value)
{
    CPacketCompatible packet;
    packet.version = value;
    return frameOf(packet);
}

// The card of a peer of this version, which sends a hash check after each packet that
// changes what the other side keeps; with CTransportProtocol::previousCardText(), of the
// previous one.
inline QByteArray card(const QString& name, int silentTimeout = 30000, const QString& text = CTransportProtocol::cardText())
{
    CPacketInfo packet;
    packet.abonentName = name;
    packet.secondText = text;
    packet.silentTimeout = silentTimeout;
    return frameOf(packet);
}

inline QByteArray challenge(const QByteArray& value)
{
    CPacketChallenge packet;
    packet.value = value;
    return frameOf(packet);
}

inline QByteArray keyProof(const QByteArray& proof)
{
    CPacketKeyProof packet;
    packet.proof = proof;
    return frameOf(packet);
}

inline QByteArray checkFrame(const QByteArray& digest)
{
    return QByteArray::fromHex("000000160001"
                               "00000010")
        + digest;
}

// A protocol over one end of a line whose other end the test scripts.
struct CConnection
{
    CConnection(CConnectionManager* manager, CManagerOwnerStandIn* owner, const QString& expected = QString(),
                int channelType = 1, const CTransportProtocol::Limits& limits = TestLimits)
        : owner(owner)
    {
        const auto ends = CMemoryChannel::makePair(channelType);
        peer.reset(ends.second);
        own = ends.first;
        protocol = std::make_unique<CTransportProtocol>(ends.first, manager, owner);
        protocol->setTuning(QuietTuning);
        protocol->setLimits(limits);
        if (!expected.isEmpty())
            protocol->setRemoteAbonentName(expected);
        peerRole = !expected.isEmpty() ? CKeyProof::Called : channelType == 3 ? CKeyProof::Line : CKeyProof::Caller;
        named = std::make_unique<QSignalSpy>(protocol.get(), &CAbstractProtocol::remoteAbonentNameChanged);
        finished = std::make_unique<QSignalSpy>(protocol.get(), &CAbstractProtocol::finished);
        protocol->start();
    }

    // As a peer of this version sends them: with the hash check right after each packet
    // that changes what the protocol keeps (unless the peer is of an older version).
    void send(const QByteArray& frames)
    {
        peer->write(hashUpperFrames(frames, checksControl));
        protocol->tick();
    }

    // The frames as they are, never with a check the script did not write.
    void sendRaw(const QByteArray& frames)
    {
        peer->write(hashUpperFrames(frames, false));
        protocol->tick();
    }

    // The link's hash check of the upper frames sent since the last one, as a peer
    // sends it: the protocol keeps what they carried.
    void sendCheck()
    {
        sendRaw(checkFrame(sentDigest.result()));
        sentDigest.reset();
    }

    // What the protocol sent since the last call: packet types, a disconnect as "0:<reason>".
    QStringList sent()
    {
        pending += peer->read(1 << 24);
        QStringList types;
        while (pending.size() >= 6) {
            const int length = int(qFromBigEndian<quint32>(pending.constData()));
            if (pending.size() < 4 + length)
                break;
            const quint16 type = qFromBigEndian<quint16>(pending.constData() + 4);
            types << (type == 0 ? QStringLiteral("0:%1").arg(int(quint8(pending.at(6)))) : QString::number(type));
            if (type == CPacketInfo::Type)
                lastCard = pending.mid(6, length - 2);
            if (type == CPacketChallenge::Type || type == CPacketKeyProof::Type) {
                QDataStream stream(pending.mid(6, length - 2));
                (type == CPacketChallenge::Type ? ownValue : ownProof).clear();
                stream >> (type == CPacketChallenge::Type ? ownValue : ownProof);
            }
            pending.remove(0, 4 + length);
        }
        return types;
    }

    // What the protocol sent since the last call, decoded; a disconnect is not among them.
    QList<QSharedPointer<CPacket>> packets()
    {
        pending += peer->read(1 << 24);
        QList<QSharedPointer<CPacket>> result;
        CTransportPacketsFactory factory;
        while (pending.size() >= 6) {
            const int length = int(qFromBigEndian<quint32>(pending.constData()));
            if (pending.size() < 4 + length)
                break;
            const quint16 type = qFromBigEndian<quint16>(pending.constData() + 4);
            QSharedPointer<CPacket> packet(factory.create(type));
            if (packet) {
                QDataStream stream(pending.mid(6, length - 2));
                stream.setVersion(CPacket::StreamVersion);
                packet->fromDataStream(stream);
                result << packet;
            }
            pending.remove(0, 4 + length);
        }
        return result;
    }

    // Ticks until the protocol sends something or the time is up.
    QStringList tickUntilSent(int timeout)
    {
        QElapsedTimer timer;
        timer.start();
        QStringList types;
        while (types.isEmpty() && !timer.hasExpired(timeout)) {
            peer->write(QByteArray::fromHex("000000020002")); // a ping keeps the line alive
            protocol->tick();
            types = sent();
            QTest::qWait(5);
        }
        return types;
    }

    // Both versions and cards exchanged, and with a peer of this version the key proofs
    // (the peer proves key, or has none when it is empty); returns what was sent after
    // the peer's last packet of them. An older peer's card says nothing of checks.
    QStringList establish(const QString& peerName, bool olderPeer = false, const QByteArray& key = QByteArray())
    {
        checksControl = !olderPeer;
        protocol->tick();
        send(version(16));
        sent();
        send(card(peerName, 30000, olderPeer ? CTransportProtocol::previousCardText() : CTransportProtocol::cardText()));
        if (!olderPeer)
            prove(peerName, key);
        return sent();
    }

    // The peer's side of the key proofs, once its card went: its random value, then its
    // proof of key (none when empty) in its role. The protocol's own proof is taken off;
    // what it sends after it is left unread.
    void prove(const QString& peerName, const QByteArray& key, const QByteArray& value = QByteArray(32, 'v'))
    {
        sent();
        send(challenge(value));
        sent();
        send(keyProof(key.isEmpty() ? QByteArray() : CKeyProof::proof(key, peerRole, peerName, QStringLiteral("own"), value, ownValue)));
        takeOwnProof();
        // Every keyless connection notes it; the tests of the key read that note themselves.
        const QString note = QStringLiteral("Абонент '%1' не подтвержден ключом").arg(peerName);
        for (int i = owner->workLog.size() - 1; i >= 0; --i) {
            if (owner->workLog.at(i).contains(note)) {
                owner->workLog.removeAt(i);
                owner->workLogLevels.removeAt(i);
            }
        }
    }

    // A called protocol proves only after the peer: its proof, the first frame it sends
    // then, and the check right after it are taken off what the tests read.
    void takeOwnProof()
    {
        pending += peer->read(1 << 24);
        const auto frameLength = [this](int at) {
            return pending.size() >= at + 6 ? 4 + int(qFromBigEndian<quint32>(pending.constData() + at)) : 0;
        };
        const auto frameType = [this](int at) { return qFromBigEndian<quint16>(pending.constData() + at + 4); };
        const int length = frameLength(0);
        if (length == 0 || pending.size() < length || frameType(0) != CPacketKeyProof::Type)
            return;
        QDataStream stream(pending.mid(6, length - 6));
        ownProof.clear();
        stream >> ownProof;
        const int next = frameLength(length);
        pending.remove(0, length + (next > 0 && pending.size() >= length + next && frameType(length) == 1 ? next : 0));
    }

    // The bytes to write for frames, which may end in part of one: each upper frame
    // hashed once whole, and with checks, a check after each of checked type.
    QByteArray hashUpperFrames(const QByteArray& frames, bool checks)
    {
        QByteArray out;
        unhashed += frames;
        while (unhashed.size() >= 6) {
            const int length = int(qFromBigEndian<quint32>(unhashed.constData()));
            if (unhashed.size() < 4 + length)
                break;
            out += unhashed.mid(unhashedWritten, 4 + length - unhashedWritten);
            unhashedWritten = 0;
            const quint16 type = qFromBigEndian<quint16>(unhashed.constData() + 4);
            if (type >= CPacket::FirstUpperType)
                sentDigest.addData(unhashed.constData() + 4, length);
            if (checks && CTransportProtocol::checkedType(type)) {
                out += checkFrame(sentDigest.result());
                sentDigest.reset();
            }
            unhashed.remove(0, 4 + length);
        }
        out += unhashed.mid(unhashedWritten);
        unhashedWritten = unhashed.size();
        return out;
    }

    CManagerOwnerStandIn* const owner;
    std::unique_ptr<CMemoryChannel> peer;
    CMemoryChannel* own = nullptr; // the protocol's end, owned by the protocol
    std::unique_ptr<CTransportProtocol> protocol;
    std::unique_ptr<QSignalSpy> named;
    std::unique_ptr<QSignalSpy> finished;
    QByteArray pending;
    QByteArray lastCard;
    QByteArray ownValue; // the protocol's random value of the key proofs, and its proof
    QByteArray ownProof;
    QCryptographicHash sentDigest{ QCryptographicHash::Md4 };
    QByteArray unhashed;     // the start of a frame not yet whole
    int unhashedWritten = 0; // of which that many bytes are written
    bool checksControl = true;
    CKeyProof::Role peerRole = CKeyProof::Caller; // the role the peer plays in the key proofs
};

} // namespace ProtocolFixture
