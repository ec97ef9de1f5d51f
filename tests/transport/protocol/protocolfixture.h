#pragma once

// A transport protocol over one end of an in-memory line whose other end a test
// scripts frame by frame, and the frames such a peer sends.
#include "../manager/managerfixture.h"
#include "cmemorychannel.h"
#include "cpacketcompatible.h"
#include "cpacketinfo.h"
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

inline const CBaseProtocol::Tuning QuietTuning{ 10, 0, 0, 1 << 20 };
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

inline QByteArray card(const QString& name, int silentTimeout = 30000)
{
    CPacketInfo packet;
    packet.abonentName = name;
    packet.silentTimeout = silentTimeout;
    return frameOf(packet);
}

// A protocol over one end of a line whose other end the test scripts.
struct CConnection
{
    CConnection(CConnectionManager* manager, CAbstractManagerOwner* owner, const QString& expected = QString(),
                int channelType = 1, const CTransportProtocol::Limits& limits = TestLimits)
    {
        const auto ends = CMemoryChannel::makePair(channelType);
        peer.reset(ends.second);
        own = ends.first;
        protocol = std::make_unique<CTransportProtocol>(ends.first, manager, owner);
        protocol->setTuning(QuietTuning);
        protocol->setLimits(limits);
        if (!expected.isEmpty())
            protocol->setRemoteAbonentName(expected);
        named = std::make_unique<QSignalSpy>(protocol.get(), &CAbstractProtocol::remoteAbonentNameChanged);
        finished = std::make_unique<QSignalSpy>(protocol.get(), &CAbstractProtocol::finished);
        protocol->start();
    }

    void send(const QByteArray& frames)
    {
        hashUpperFrames(frames);
        peer->write(frames);
        protocol->tick();
    }

    // The link's hash check of the upper frames sent since the last one, as a peer
    // sends it: the protocol keeps what they carried.
    void sendCheck()
    {
        send(QByteArray::fromHex("000000160001"
                                 "00000010")
             + sentDigest.result());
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

    // Both versions and cards exchanged; returns what was sent after the peer's card.
    QStringList establish(const QString& peerName)
    {
        protocol->tick();
        send(version(16));
        sent();
        send(card(peerName));
        return sent();
    }

    void hashUpperFrames(const QByteArray& frames)
    {
        unhashed += frames;
        while (unhashed.size() >= 6) {
            const int length = int(qFromBigEndian<quint32>(unhashed.constData()));
            if (unhashed.size() < 4 + length)
                break;
            if (qFromBigEndian<quint16>(unhashed.constData() + 4) >= CPacket::FirstUpperType)
                sentDigest.addData(unhashed.constData() + 4, length);
            unhashed.remove(0, 4 + length);
        }
    }

    std::unique_ptr<CMemoryChannel> peer;
    CMemoryChannel* own = nullptr; // the protocol's end, owned by the protocol
    std::unique_ptr<CTransportProtocol> protocol;
    std::unique_ptr<QSignalSpy> named;
    std::unique_ptr<QSignalSpy> finished;
    QByteArray pending;
    QByteArray lastCard;
    QCryptographicHash sentDigest{ QCryptographicHash::Md4 };
    QByteArray unhashed;
};

} // namespace ProtocolFixture
