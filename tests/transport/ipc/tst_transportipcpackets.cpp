// Guards the wire form of the transport daemon's IPC packets: bytes written out by
// hand from the packet table, read and written back unchanged, and the factory's
// refusal of numbers outside the protocol.
#include "cipcpacketcache.h"
#include "cipcprotocol.h"
#include "ctransportipcpackets.h"
#include "ctransportipcpacketsfactory.h"

#include <QtTest>

// Each test builds its own factory or cache, so no state carries over between rows.
class tst_TransportIpcPackets : public QObject
{
    Q_OBJECT

private slots:
    void framesHaveTheWireLayout_data();
    void framesHaveTheWireLayout();
    void factoryKnowsOnlyTheProtocolsTypes();
    void nullAndEmptyTextsStayApart();
    void truncatedPayloadIsReported();
};

namespace {

QByteArray hex(const char* text)
{
    // fromHex skips characters that are not hex digits, so the spaces in the rows only group the
    // fields.
    return QByteArray::fromHex(text);
}

} // namespace

void tst_TransportIpcPackets::framesHaveTheWireLayout_data()
{
    QTest::addColumn<QByteArray>("frame");

    const auto row = [](const char* name, const QByteArray& frame) { QTest::newRow(name) << frame; };
    // A frame starts with the byte count of the rest: 00000008 covers the type 0 and the version
    // 0x12, which is 18.
    row("version 18", hex("00000008 00000000 00000012"));
    // "Ab" is 00000004 00410062: the byte count, then UTF-16 big-endian.
    row("hello", hex("00000010 00000001 00000004 00410062 ffffffff"));
    row("still alive", hex("00000004 00000002"));
    row("stopping", hex("00000004 00000003"));
    // A bare frame is only the count 4 and the type, with no payload.
    for (int type : { 4, 5, 6, 7, 8, 10, 11, 22, 27 }) {
        QByteArray frame = hex("00000004");
        QDataStream(&frame, QIODevice::Append) << qint32(type);
        QTest::addRow("bare %d", type) << frame;
    }
    // Date as a 64-bit Julian day 2451545 (2000-01-01), 12:00:00.000 in ms, time kind 1 (UTC).
    row("last query", hex("00000019 0000000c 00000004 00410062 0000000000256859 0292be00 01"));
    row("last answer", hex("00000019 0000000d 00000004 00410062 0000000000256859 0292be00 01"));
    row("new message", hex("00000010 0000000e 00000002 00000004 00410062"));
    row("update message", hex("0000000d 0000000f 00000004 00410062 01"));
    row("transmit info changed", hex("0000000c 00000010 00000004 00410062"));
    // 0x15 = 21 bytes: type 4, id 8, an empty list count 4, the value 0x64 = 100 in 4, and one
    // flag byte.
    row("progress, no names", hex("00000015 00000011 00000004 00410062 00000000 00000064 00"));
    row("progress, two names",
        hex("00000025 00000011 00000004 00410062 00000002 00000004 00410062 00000004 00410062 00000032 01"));
    row("speed", hex("0000000c 00000012 00000400 00000800"));
    row("new task", hex("0000000c 00000013 00000004 00410062"));
    // A byte array is written as its count, 3, followed by the bytes.
    row("channels state", hex("0000000b 00000014 00000003 010203"));
    row("message deleted", hex("00000010 00000015 00000001 00000004 00410062"));
    row("auto deletion request", hex("0000000c 00000017 00000004 00410062"));
    row("auto deletion response", hex("0000000d 00000018 00000004 00410062 00"));
    row("protect request", hex("0000000a 00000019 00000002 abcd"));
    row("protect response", hex("0000000a 0000001a 00000002 abcd"));
}

// Reading a frame and writing the packet again gives the same bytes.
void tst_TransportIpcPackets::framesHaveTheWireLayout()
{
    QFETCH(QByteArray, frame);
    CIpcPacketCache cache(std::make_unique<CTransportIpcPacketsFactory>());
    CIpcPacket* packet = nullptr;
    qint32 type = -1;
    // decode takes the frame without its byte count; toByteArray then writes the count back, so
    // the whole frame must match.
    QCOMPARE(cache.decode(frame.mid(4), &packet, &type), CIpcPacketCache::Decoded);
    QCOMPARE(packet->type(), type);
    // Comparing hex strings makes a failure show the differing bytes in readable form.
    QCOMPARE(CIpcProtocol::toByteArray(*packet).toHex(), frame.toHex());
}

void tst_TransportIpcPackets::factoryKnowsOnlyTheProtocolsTypes()
{
    CTransportIpcPacketsFactory factory;
    for (int type = -1; type <= 28; ++type) {
        // Known types run from 0 to 27 with a gap at 9; -1, 28 and INT_MIN get no packet.
        const bool known = type >= 0 && type <= 27 && type != 9;
        const std::unique_ptr<CIpcPacket> packet = factory.create(type);
        QVERIFY2(bool(packet) == known, qPrintable(QString::number(type)));
        if (packet)
            QCOMPARE(packet->type(), type);
    }
    QVERIFY(!factory.create(INT_MIN));
}

void tst_TransportIpcPackets::nullAndEmptyTextsStayApart()
{
    CPacketTransportHello hello;
    hello.clientName = QLatin1String("");
    // An empty but non-null name is written as the count 00000000, distinct from the ffffffff of
    // the null start folder.
    QCOMPARE(CIpcProtocol::toByteArray(hello).toHex(), hex("0000000c 00000001 00000000 ffffffff").toHex());

    CIpcPacketCache cache(std::make_unique<CTransportIpcPacketsFactory>());
    CIpcPacket* packet = nullptr;
    qint32 type = -1;
    // The payload has no byte count; read back, the two texts keep their difference.
    QCOMPARE(cache.decode(hex("00000001 00000000 ffffffff"), &packet, &type), CIpcPacketCache::Decoded);
    const auto* read = static_cast<CPacketTransportHello*>(packet);
    QVERIFY(!read->clientName.isNull() && read->clientName.isEmpty());
    QVERIFY(read->startFolder.isNull());
}

void tst_TransportIpcPackets::truncatedPayloadIsReported()
{
    CIpcPacketCache cache(std::make_unique<CTransportIpcPacketsFactory>());
    CIpcPacket* packet = nullptr;
    qint32 type = -1;
    // A list count far beyond the bytes, and a text cut short.
    QCOMPARE(cache.decode(hex("00000011 00000004 00410062 7fffffff"), &packet, &type), CIpcPacketCache::Truncated);
    QCOMPARE(cache.decode(hex("0000000e 00000000 00000008 0041"), &packet, &type), CIpcPacketCache::Truncated);
}

QTEST_GUILESS_MAIN(tst_TransportIpcPackets)
#include "tst_transportipcpackets.moc"
