// The byte forms of the IP channel's abonent record and of "channelIp.conf", written
// out by hand from the layout, including short, damaged and foreign-version data.
#include "abonentipsettings.h"
#include "channelipsettings.h"

#include <QtTest>

namespace {

// The spaces in the expected records only group the fields for the eye; they are stripped before
// QByteArray::fromHex, which would otherwise have to skip them.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Both records return this text when the version word is not 2. Each row fills in the version it
// read, and an empty blob reads as version 0.
const char* const VersionText = "Версия настроек %1 не совпадает с текущей 2";

} // namespace

class TestIpSettingsRecords : public QObject
{
    Q_OBJECT

private slots:
    void abonentBytes_data();
    void abonentBytes();
    void abonentParse_data();
    void abonentParse();
    void channelBytes();
    void channelParse_data();
    void channelParse();
};

void TestIpSettingsRecords::abonentBytes_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");
    QTest::addColumn<QByteArray>("bytes");

    // The address is a 32-bit byte count followed by two bytes per character: eight characters
    // give a count of 0x10, which is 16. The port 18001 follows as 0x4651.
    QTest::newRow("dotted address") << QStringLiteral("10.0.0.5") << 18001
        << hex("00000002 00000010 0031 0030 002e 0030 002e 0030 002e 0035 00004651");
    // A null address writes the count ffffffff and no characters, while an empty one writes a
    // count of zero, so the two stay apart after a round trip.
    QTest::newRow("null address") << QString() << 18001 << hex("00000002 ffffffff 00004651");
    QTest::newRow("empty, not null, address") << QStringLiteral("") << 7 << hex("00000002 00000000 00000007");
}

void TestIpSettingsRecords::abonentBytes()
{
    QFETCH(QString, address);
    QFETCH(int, port);
    QFETCH(QByteArray, bytes);

    AbonentIpSettings record;
    record.address = address;
    record.port = port;
    QCOMPARE(record.toByteArray(), bytes);

    // The parsed record starts with other values, so every field compared below must have come
    // from the bytes.
    AbonentIpSettings parsed;
    parsed.address = QStringLiteral("old");
    parsed.port = 1;
    QCOMPARE(parsed.fromByteArray(bytes), QString());
    QCOMPARE(parsed.address, address);
    // This is a separate check because QString equality treats a null string and an empty one as
    // equal.
    QCOMPARE(parsed.address.isNull(), address.isNull());
    QCOMPARE(parsed.port, port);
}

void TestIpSettingsRecords::abonentParse_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("port");

    const QString kept = QStringLiteral("host");
    // A version other than 2 leaves both fields as they were, "host" and 5.
    QTest::newRow("empty blob leaves the record") << QByteArray() << QString(VersionText).arg(0) << kept << 5;
    QTest::newRow("version 1 leaves the record") << hex("00000001 ffffffff 00004651") << QString(VersionText).arg(1) << kept << 5;
    QTest::newRow("version 3 leaves the record") << hex("00000003 ffffffff 00004651") << QString(VersionText).arg(3) << kept << 5;
    // Bytes after the port are not read and raise no error.
    QTest::newRow("trailing bytes are ignored") << hex("00000002 ffffffff 00004651 dead") << QString() << QString() << 18001;
    // A damaged blob still changes the record: the address read so far ("a", count 2) is kept, and
    // the port that could not be read becomes 0.
    QTest::newRow("port cut short") << hex("00000002 00000002 0061 0000") << QStringLiteral("Данные повреждены")
                                    << QStringLiteral("a") << 0;
    // The count promises 16 bytes but only 2 follow, so the address comes back null and the port
    // 0.
    QTest::newRow("address cut short") << hex("00000002 00000010 0031") << QStringLiteral("Данные повреждены") << QString()
                                       << 0;
}

void TestIpSettingsRecords::abonentParse()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    QFETCH(QString, address);
    QFETCH(int, port);

    AbonentIpSettings record;
    record.address = QStringLiteral("host");
    record.port = 5;
    QCOMPARE(record.fromByteArray(bytes), error);
    QCOMPARE(record.address, address);
    QCOMPARE(record.port, port);
}

void TestIpSettingsRecords::channelBytes()
{
    // The defaults of a new record: checkOnline is on (flag byte 01), and the layout is the one
    // the record below spells out.
    const QByteArray defaults = hex("00000002 01 0000000a 00004651 00000100");
    QCOMPARE(ChannelIpSettings().toByteArray(), defaults);

    ChannelIpSettings record;
    record.checkOnline = false;
    record.maxChannels = 3;
    record.port = 65535;
    record.blockSizeKb = 4096;
    // After the version word come one byte for checkOnline, then maxChannels 3, port 65535
    // (0000ffff) and blockSizeKb 4096 (00001000), each a big-endian 32-bit word.
    const QByteArray bytes = hex("00000002 00 00000003 0000ffff 00001000");
    QCOMPARE(record.toByteArray(), bytes);

    ChannelIpSettings parsed;
    QCOMPARE(parsed.fromByteArray(bytes), QString());
    // Writing the parsed record out again must give the same bytes, which checks every field
    // without reading each one.
    QCOMPARE(parsed.toByteArray(), bytes);
}

void TestIpSettingsRecords::channelParse_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QByteArray>("result");

    // These are the record's values before each parse. The rows with a foreign version expect all
    // of them unchanged.
    const QByteArray untouched = hex("00000002 00 00000007 00000008 00000009");
    QTest::newRow("empty file") << QByteArray() << QString(VersionText).arg(0) << untouched;
    QTest::newRow("version 1") << hex("00000001 01 0000000a 00004651 00000100") << QString(VersionText).arg(1) << untouched;
    // Only the version and the flag arrive: the flag is kept and every field not reached becomes
    // 0.
    QTest::newRow("version and flag only") << hex("00000002 01") << QStringLiteral("Данные повреждены")
                                           << hex("00000002 01 00000000 00000000 00000000");
    // Two of the four block size bytes arrive: the fields before it are kept and the block size
    // becomes 0.
    QTest::newRow("block size cut short") << hex("00000002 01 00000005 00000006 0000") << QStringLiteral("Данные повреждены")
                                          << hex("00000002 01 00000005 00000006 00000000");
    // The extra byte is ignored and is not written back.
    QTest::newRow("trailing bytes") << hex("00000002 01 00000001 00000002 00000003 ff") << QString()
                                    << hex("00000002 01 00000001 00000002 00000003");
}

void TestIpSettingsRecords::channelParse()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    QFETCH(QByteArray, result);

    ChannelIpSettings record;
    // These values differ from the defaults and from every row's bytes, so a field the parse left
    // alone shows in the result.
    record.checkOnline = false;
    record.maxChannels = 7;
    record.port = 8;
    record.blockSizeKb = 9;
    QCOMPARE(record.fromByteArray(bytes), error);
    QCOMPARE(record.toByteArray(), result);
}

QTEST_APPLESS_MAIN(TestIpSettingsRecords)
#include "tst_ipsettingsrecords.moc"
