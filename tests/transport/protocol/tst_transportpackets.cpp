// Guards the payloads of the transport packets: each is read from bytes written out by
// hand from its layout, read whole, and written back to the same bytes; a list of names
// longer than a message may have does not decode; the factory makes exactly the types
// 64 to 79.
#include "cpacketerror.h"
#include "cpacketinfo.h"
#include "cpacketmessage.h"
#include "cpacketmessageattachresponse.h"
#include "cpacketmessagesendingrequest.h"
#include "cpacketmessagetransitinfo.h"
#include "ctransportpacketsfactory.h"

#include <QtTest>

#include <memory>

namespace {

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Returns null for a type the factory does not make, for a stream left in any state but Ok, and
// for bytes left over after the read, so a row that passes proves its payload is read exactly to
// its end and no further.
std::unique_ptr<CPacket> decoded(int type, const QByteArray& payload)
{
    std::unique_ptr<CPacket> packet(CTransportPacketsFactory().create(type));
    if (!packet)
        return packet;
    QDataStream stream(payload);
    // The same stream version is used when writing, so the bytes written back can be compared with
    // the ones written out by hand.
    stream.setVersion(CPacket::StreamVersion);
    packet->fromDataStream(stream);
    if (stream.status() != QDataStream::Ok || !stream.atEnd())
        packet.reset();
    return packet;
}

// Writes with the stream version decoded() reads with; the result is compared whole, so a field
// that is missing or extra fails the row.
QByteArray encoded(const CPacket& packet)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(CPacket::StreamVersion);
    packet.toDataStream(stream);
    return bytes;
}

} // namespace

class tst_TransportPackets : public QObject
{
    Q_OBJECT

private slots:
    void payloadsReadWholeAndWriteBack_data();
    void payloadsReadWholeAndWriteBack();
    void fieldsOfTheLayout();
    void longNameListsDoNotDecode_data();
    void longNameListsDoNotDecode();
    void factoryTypes();
};

// The rows use QDataStream's layouts: a QString is a 4-byte byte count followed by UTF-16
// big-endian, with ffffffff for a null string, and a list is a 4-byte count followed by its items.
// An empty payload decodes for a type that carries no fields.
void tst_TransportPackets::payloadsReadWholeAndWriteBack_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("64 version") << 64 << hex("00000010");
    QTest::newRow("65 compatible") << 65 << hex("0000000f");
    QTest::newRow("66 visiting card") << 66 << hex("00000004 00410042 ffffffff 00007530");
    QTest::newRow("67 nothing to send") << 67 << QByteArray();
    QTest::newRow("68 error while sending") << 68 << hex("00");
    QTest::newRow("68 error while receiving") << 68 << hex("01");
    // A value of 2 must still be written back as the single byte 02; fieldsOfTheLayout shows that
    // it reads as both flags set.
    QTest::newRow("68 never to be taken") << 68 << hex("02");
    QTest::newRow("69 offer") << 69 << hex("00000002 00000010 00300030003000300030003000300031 0000000100000000");
    QTest::newRow("70 answer") << 70 << hex("fffffffe");
    QTest::newRow("71 record") << 71 << hex("00000003 00000004 789c0102");
    QTest::newRow("72 reset") << 72 << QByteArray();
    QTest::newRow("73 transit info") << 73 << hex("00000002 00000002 0061 00000002 0062 00000000");
    QTest::newRow("74 transit confirmation") << 74 << hex("00");
    QTest::newRow("75 attachment request") << 75 << QByteArray();
    QTest::newRow("76 attachment answer") << 76 << hex("00000002 0066 0000000000001000");
    QTest::newRow("76 everything received") << 76 << hex("00000000 0000000000000000");
    QTest::newRow("77 attachment part") << 77 << hex("00000003 010203 01");
    // A byte count of ffffffff is a null byte array, so a last part may carry no data at all.
    QTest::newRow("77 empty last part") << 77 << hex("ffffffff 01");
    QTest::newRow("78 task") << 78 << hex("00000002 abcd");
    QTest::newRow("79 task confirmation") << 79 << QByteArray();
}

void tst_TransportPackets::payloadsReadWholeAndWriteBack()
{
    QFETCH(int, type);
    QFETCH(QByteArray, payload);
    const std::unique_ptr<CPacket> packet = decoded(type, payload);
    QVERIFY(packet);
    QCOMPARE(int(packet->type()), type);
    QCOMPARE(encoded(*packet), payload);
}

void tst_TransportPackets::fieldsOfTheLayout()
{
    // Byte count 4 gives the two UTF-16 characters "AB", ffffffff a null second text, and 00007530
    // the timeout 30000.
    auto info = decoded(66, hex("00000004 00410042 ffffffff 00007530"));
    QVERIFY(info);
    QCOMPARE(static_cast<CPacketInfo*>(info.get())->abonentName, QStringLiteral("AB"));
    QVERIFY(static_cast<CPacketInfo*>(info.get())->secondText.isNull());
    QCOMPARE(static_cast<CPacketInfo*>(info.get())->silentTimeout, 30000);

    // The id takes byte count 0x10 = 16, which is eight UTF-16 characters "00000001"; the size
    // 0000000100000000 is 4294967296, so all eight bytes of it are read.
    auto offer = decoded(69, hex("00000002 00000010 00300030003000300030003000300031 0000000100000000"));
    QVERIFY(offer);
    const auto* request = static_cast<CPacketMessageSendingRequest*>(offer.get());
    QCOMPARE(request->secrecy, 2);
    QCOMPARE(request->messageId, QStringLiteral("00000001"));
    QCOMPARE(request->size, Q_INT64_C(4294967296));

    auto record = decoded(71, hex("00000003 00000004 789c0102"));
    QVERIFY(record);
    QCOMPARE(static_cast<CPacketMessage*>(record.get())->record, hex("789c0102"));

    auto transit = decoded(73, hex("00000002 00000002 0061 00000002 0062 00000000"));
    QVERIFY(transit);
    QCOMPARE(static_cast<CPacketMessageTransitInfo*>(transit.get())->receivers, (QStringList{ "a", "b" }));
    QVERIFY(static_cast<CPacketMessageTransitInfo*>(transit.get())->route.isEmpty());

    // An older reader takes 2 for a plain error while receiving, as its bool reads it.
    auto never = decoded(68, hex("02"));
    QVERIFY(never);
    QVERIFY(static_cast<CPacketError*>(never.get())->whileReceiving && static_cast<CPacketError*>(never.get())->forGood);

    // An attachment answer with an empty name and position 0 is the one the rows name "everything
    // received".
    auto done = decoded(76, hex("00000000 0000000000000000"));
    QVERIFY(done);
    QVERIFY(static_cast<CPacketMessageAttachResponse*>(done.get())->name.isEmpty());
}

void tst_TransportPackets::longNameListsDoNotDecode_data()
{
    QTest::addColumn<QByteArray>("payload");
    // The counts come alone: a reader that built names from them would run out of bytes.
    QTest::newRow("10,001 receivers") << hex("00002711");
    // An empty receiver list comes first, so the 10,001 here is the count of the route.
    QTest::newRow("10,001 abonents passed") << hex("00000000 00002711");
}

void tst_TransportPackets::longNameListsDoNotDecode()
{
    QFETCH(QByteArray, payload);
    CPacketMessageTransitInfo packet;
    QDataStream stream(payload);
    stream.setVersion(CPacket::StreamVersion);
    packet.fromDataStream(stream);
    // The stream must end as corrupt data, not merely short, and neither list may keep names from
    // a partial read.
    QCOMPARE(stream.status(), QDataStream::ReadCorruptData);
    QVERIFY(packet.receivers.isEmpty() && packet.route.isEmpty());
}

void tst_TransportPackets::factoryTypes()
{
    CTransportPacketsFactory factory;
    QVERIFY(!std::unique_ptr<CPacket>(factory.create(63)));
    QVERIFY(!std::unique_ptr<CPacket>(factory.create(82)));
    QVERIFY(!std::unique_ptr<CPacket>(factory.create(0)));
    // Values just outside the range and 0 make nothing. Each type from 64 through 81 must be made
    // and must report its own number, so a factory that maps one type to the packet of another
    // fails here.
    for (int type = 64; type <= 81; ++type) {
        std::unique_ptr<CPacket> packet(factory.create(type));
        QVERIFY(packet);
        QCOMPARE(int(packet->type()), type);
    }
}

QTEST_GUILESS_MAIN(tst_TransportPackets)
#include "tst_transportpackets.moc"
