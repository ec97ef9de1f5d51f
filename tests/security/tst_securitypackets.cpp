// Guards the byte form of the security daemon's packets: each frame is written out by
// hand from the packet table, read back through the factory and written again; field
// orders that differ between neighbours (9 and 10) and the setting values a peer must
// not be able to steer (containers, zone names) are covered.

#include "cipcpacketcache.h"
#include "cipcprotocol.h"
#include "cpacketdaemoncontrol.h"
#include "cpacketipcsecurityhello.h"
#include "cpacketipcsecurityversion.h"
#include "cpacketjournalmessagestatus.h"
#include "cpacketjournaloutputmessagestatus.h"
#include "cpacketresult.h"
#include "cpacketsecurityprotectresponse.h"
#include "cpacketsetsetting.h"
#include "cpacketsync.h"
#include "csecuritydaemonpacketsfactory.h"

#include <QtTest>

namespace {

// "ab" as a QString: byte count 4, then UTF-16 big-endian.
const char* const Ab = "00000004 00610062";
// A null QString as QDataStream writes it: the length 0xffffffff and no characters, which sets it
// apart from an empty string of length 0.
const char* const NullText = "ffffffff";

QByteArray hex(const char* text)
{
    // Spaces are stripped so that the golden bytes can be written grouped by field.
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// The frame of a body: its length first.
QByteArray frameOf(const QByteArray& body)
{
    QByteArray frame(4, '\0');
    // The length counts only the body, not these four bytes. For example, the 8-byte version body
    // gets the prefix 00000008.
    qToBigEndian<quint32>(quint32(body.size()), frame.data());
    return frame + body;
}

CIpcPacketCache::Result decode(const QByteArray& body, CIpcPacket** packet)
{
    // One cache serves every row. It takes a body without the length prefix, and the packet type
    // it reports is not checked here.
    static CIpcPacketCache cache(std::make_unique<CSecurityDaemonPacketsFactory>());
    qint32 type = 0;
    return cache.decode(body, packet, &type);
}

} // namespace

class tst_SecurityPackets : public QObject
{
    Q_OBJECT

private slots:
    void framesMatchGoldenBytes_data();
    void framesMatchGoldenBytes();
    void factoryKnowsOnlyItsTypes();
    void nullAndEmptyResultAlike();
    void settingValues_data();
    void settingValues();
    void hostileSettingValuesRefused_data();
    void hostileSettingValuesRefused();
};

void tst_SecurityPackets::framesMatchGoldenBytes_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("body");

    // The frame column is written by the protocol code and the body column by hand, so each row
    // checks the writer against the table.
    auto add = [](const char* name, const CIpcPacket& packet, const QByteArray& body) {
        QTest::newRow(name) << CIpcProtocol::toByteArray(packet) << body;
    };
    CPacketIpcSecurityVersion version;
    version.version = 7;
    // Every body opens with the packet's type id as four bytes: 0 version, 1 hello, 2 result, 3
    // setting, 4 sync, 8 control, 9 and 10 journal statuses, 13 challenge answer.
    add("version 7", version, hex("00000000 00000007"));

    CPacketIpcSecurityHello hello;
    hello.clientName = QStringLiteral("ab");
    add("hello, null launch folder", hello, hex("00000001") + hex(Ab) + hex(NullText));

    CPacketResult result;
    // A default-constructed result writes its error as a null string, not an empty one.
    add("result starts null", result, hex("00000002") + hex(NullText));

    CPacketSync sync;
    sync.ui = true;
    // A bool takes a single byte.
    add("sync ui", sync, hex("00000004 01"));

    CPacketDaemonControl control;
    control.serviceName = QStringLiteral("ab");
    control.start = true;
    add("daemon control", control, hex("00000008") + hex(Ab) + hex("01"));

    CPacketJournalMessageStatus status;
    // Type 9 writes the table name before the level, while type 10 below writes the level before
    // the receiver. A shared field order would break one of these rows.
    status.tableName = QStringLiteral("ab");
    status.level = 2;
    add("journal status: table first", status,
        hex("00000009") + hex(Ab) + hex("00000002") + hex(NullText) + hex(NullText) + hex(NullText));

    CPacketJournalOutputMessageStatus output;
    output.level = 2;
    output.receiver = QStringLiteral("ab");
    add("output status: level first", output,
        hex("0000000a 00000002") + hex(NullText) + hex(Ab) + hex(NullText) + hex(NullText));

    CPacketSecurityProtectResponse response;
    response.key = QByteArray(2, '\x5a');
    // A byte array is its length, 00000002, followed by the raw bytes.
    add("challenge answer", response, hex("0000000d 00000002 5a5a"));

    CPacketSetSetting setting;
    setting.ui = false;
    setting.key = QStringLiteral("ab");
    setting.value = 3;
    // QVariant: type id 2 (int), not null, the value.
    add("setting, int value", setting, hex("00000003 00") + hex(Ab) + hex("00000002 00 00000003"));
}

void tst_SecurityPackets::framesMatchGoldenBytes()
{
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, body);
    // The protocol's frame must be exactly the hand-written body behind its big-endian length.
    QCOMPARE(frame.toHex(), frameOf(body).toHex());

    CIpcPacket* packet = nullptr;
    // Reading the golden body back and writing it again must reproduce the same frame, so reader
    // and writer agree field by field.
    QCOMPARE(decode(body, &packet), CIpcPacketCache::Decoded);
    QCOMPARE(CIpcProtocol::toByteArray(*packet).toHex(), frame.toHex());
}

void tst_SecurityPackets::factoryKnowsOnlyItsTypes()
{
    CSecurityDaemonPacketsFactory factory;
    // Every id from 0 to 13 must create a packet that reports that same id, and the ids just
    // outside the range must give no packet.
    for (int type = 0; type <= 13; ++type) {
        const std::unique_ptr<CIpcPacket> packet = factory.create(type);
        QVERIFY2(packet, qPrintable(QString::number(type)));
        QCOMPARE(packet->type(), type);
    }
    QVERIFY(!factory.create(-1));
    QVERIFY(!factory.create(14));
}

void tst_SecurityPackets::nullAndEmptyResultAlike()
{
    CIpcPacket* packet = nullptr;
    // Both an empty error of length 0 and a null error must decode and leave the error empty.
    QCOMPARE(decode(hex("00000002 00000000"), &packet), CIpcPacketCache::Decoded);
    QVERIFY(static_cast<CPacketResult*>(packet)->error.isEmpty());
    QCOMPARE(decode(hex("00000002") + hex(NullText), &packet), CIpcPacketCache::Decoded);
    QVERIFY(static_cast<CPacketResult*>(packet)->error.isEmpty());
}

void tst_SecurityPackets::settingValues_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::newRow("invalid") << QVariant();
    QTest::newRow("bool") << QVariant(true);
    QTest::newRow("double") << QVariant(2.5);
    QTest::newRow("long") << QVariant(qint64(1) << 40);
    // Non-ASCII text checks that characters survive the UTF-16 round trip.
    QTest::newRow("text") << QVariant(QStringLiteral("Окно"));
    QTest::newRow("bytes") << QVariant(QByteArray("\x01\x02", 2));
    QTest::newRow("text list") << QVariant(QStringList { QStringLiteral("a"), QStringLiteral("б") });
    QTest::newRow("date") << QVariant(QDate(2026, 12, 13));
    QTest::newRow("rectangle") << QVariant(QRect(1, 2, 3, 4));
}

void tst_SecurityPackets::settingValues()
{
    QFETCH(QVariant, value);
    CPacketSetSetting sent;
    sent.key = QStringLiteral("geometry");
    sent.value = value;
    CIpcPacket* packet = nullptr;
    // The first four bytes are the frame's length, which decode does not take.
    QCOMPARE(decode(CIpcProtocol::toByteArray(sent).mid(4), &packet), CIpcPacketCache::Decoded);
    const auto* received = static_cast<CPacketSetSetting*>(packet);
    QCOMPARE(received->key, sent.key);
    QCOMPARE(received->value, value);
}

void tst_SecurityPackets::hostileSettingValuesRefused_data()
{
    QTest::addColumn<QByteArray>("variant");
    // A list claiming four billion entries: Qt's reader would reserve for them.
    QTest::newRow("variant list, huge count") << hex("00000009 00 ffffffff");
    QTest::newRow("text list, huge count") << hex("0000000b 00 ffffffff");
    // A date-time in a named zone: Qt's reader opens the zone file the peer names.
    QTest::newRow("date-time") << hex("00000010 00 00000000 00000000 03");
    // A type id at QMetaType::User, followed by a name string, in the form Qt writes user types.
    QTest::newRow("user type") << hex("00000400 00 00000004 61626300");
}

void tst_SecurityPackets::hostileSettingValuesRefused()
{
    QFETCH(QByteArray, variant);
    CIpcPacket* packet = nullptr;
    // The body is a setting of type 3, ui false, key "ab", then the hostile value. The cache must
    // answer Truncated rather than Decoded.
    QCOMPARE(decode(hex("00000003 00") + hex(Ab) + variant, &packet), CIpcPacketCache::Truncated);
}

// No application object is created, since nothing here needs an event loop.
QTEST_APPLESS_MAIN(tst_SecurityPackets)
#include "tst_securitypackets.moc"
