// Guards the serial channels' settings records: their exact bytes both ways, the error
// texts, and that a damaged or hostile file (a wrong version, a count larger than the
// data, a block size no link can use) gives a clear error and a usable record.
#include "abonentcomsettings.h"
#include "abonentdedicatedsettings.h"
#include "channelcomsettings.h"
#include "channeldedicatedsettings.h"
#include "crecordbytes.h"

#include <QTest>
#include <QThread>

#include <memory>

namespace {

// The wait is in milliseconds, so a reader gets ten seconds before it counts as stuck.
const unsigned long ReadWait = 10000;

// Selects which record type readInto builds; any value other than the first three takes its
// default branch, the dedicated abonent.
enum Kind { ComChannel, ComAbonent, DedicatedChannel, DedicatedAbonent };

// Sets every field, so rows can compare whole port values.
ComPortSettings port(bool active, const QString& name, const QString& init, int baud, int flow, int data, int parity,
                     int stop)
{
    ComPortSettings result;
    result.active = active;
    result.port = name;
    result.initString = init;
    result.baudRate = baud;
    result.flowControl = flow;
    result.dataBits = data;
    result.parity = parity;
    result.stopBits = stop;
    return result;
}

// Modem and Spare differ in every field. Spare also has a non-ASCII path and an empty init string,
// and Modem's init string keeps its backslash sequences as plain characters.
const ComPortSettings Modem = port(true, QStringLiteral("/dev/ttyS0"), QStringLiteral("ATZ\\r\\n"), 115200, 1, 8, 0, 1);
const ComPortSettings Spare = port(false, QStringLiteral("sim:/run/линия"), QString(), 9600, 0, 7, 2, 3);

// Writes one port in record order: the active flag, the two strings, then five 32-bit integers. It
// returns the same builder so calls can be chained.
CRecordBytes& portBytes(CRecordBytes& bytes, const ComPortSettings& p)
{
    return bytes.boolean(p.active).str(p.port).str(p.initString).i32(p.baudRate).i32(p.flowControl).i32(p.dataBits)
        .i32(p.parity).i32(p.stopBits);
}

// Writes version 3, the count and the block size, then the given ports. The count is written as
// passed, not taken from the list, so rows can store a count that disagrees with the data.
QByteArray comChannelBytes(qint32 count, qint32 blockSize, const QList<ComPortSettings>& ports)
{
    CRecordBytes bytes;
    bytes.i32(3).i32(count).i32(blockSize);
    for (const ComPortSettings& p : ports)
        portBytes(bytes, p);
    return bytes.data();
}

// Same layout as the modem channel, but with version 2 and a keep-connection flag between the
// count and the block size.
QByteArray dedicatedChannelBytes(qint32 count, bool keep, qint32 blockSize, const QList<ComPortSettings>& ports)
{
    CRecordBytes bytes;
    bytes.i32(2).i32(count).boolean(keep).i32(blockSize);
    for (const ComPortSettings& p : ports)
        portBytes(bytes, p);
    return bytes.data();
}

// Names the two known ports and falls back to the port path for any other; an empty list gives an
// empty string.
QString describe(const QList<ComPortSettings>& ports)
{
    QStringList names;
    for (const ComPortSettings& p : ports)
        names.append(p == Modem ? QStringLiteral("modem") : p == Spare ? QStringLiteral("spare") : p.port);
    return names.join(QLatin1Char(','));
}

// Reads bytes into a record of the kind that holds values other than the defaults, so
// that what a failed read leaves in place shows.
QString readInto(int kind, const QByteArray& bytes, QString* state)
{
    switch (kind) {
    case ComChannel: {
        // State reads as "blockSize [ports]", starting from 2048 and Spare.
        ChannelComSettings record;
        record.ports = { Spare };
        record.blockSize = 2048;
        const QString error = record.fromByteArray(bytes);
        *state = QStringLiteral("%1 [%2]").arg(record.blockSize).arg(describe(record.ports));
        return error;
    }
    case ComAbonent: {
        AbonentComSettings record;
        // State reads as "number ports", with the ports joined by commas.
        record.number = QStringLiteral("old");
        record.ports = QStringList { QStringLiteral("COM9") };
        const QString error = record.fromByteArray(bytes);
        *state = record.number + QLatin1Char(' ') + record.ports.join(QLatin1Char(','));
        return error;
    }
    case DedicatedChannel: {
        // State reads as "keep blockSize [ports]", with keep printed as 0 or 1.
        ChannelDedicatedSettings record;
        record.ports = { Spare };
        record.keepConnection = false;
        record.blockSize = 2048;
        const QString error = record.fromByteArray(bytes);
        *state = QStringLiteral("%1 %2 [%3]").arg(int(record.keepConnection)).arg(record.blockSize).arg(describe(record.ports));
        return error;
    }
    default: {
        AbonentDedicatedSettings record;
        // State is just the port path.
        record.port = QStringLiteral("old");
        const QString error = record.fromByteArray(bytes);
        *state = record.port;
        return error;
    }
    }
}

// The found version comes from the data. An empty input reports version 0.
QString versionError(int found, int expected)
{
    return QStringLiteral("Версия настроек %1 не совпадает с текущей %2").arg(found).arg(expected);
}

// Error text for data that ends early or holds fewer records than it claims.
const QString Damaged = QStringLiteral("Данные повреждены");

} // namespace

class tst_SerialRecords : public QObject
{
    Q_OBJECT

private slots:
    void goldenBytes_data();
    void goldenBytes();
    void damagedRecordGivesAnErrorAndAUsableRecord_data();
    void damagedRecordGivesAnErrorAndAUsableRecord();
    void portListsCompareInOrder();
};

void tst_SerialRecords::goldenBytes_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("written");
    QTest::addColumn<QByteArray>("golden");
    QTest::addColumn<QString>("state");

    ChannelComSettings com;
    com.ports = { Modem, Spare };
    com.blockSize = 512;
    // Each row checks both directions: what the record writes must equal the hand-built bytes, and
    // reading those bytes must give the state text.
    QTest::newRow("channelCom.conf") << int(ComChannel) << com.toByteArray()
                                     << comChannelBytes(2, 512, { Modem, Spare }) << QStringLiteral("512 [modem,spare]");

    AbonentComSettings abonent;
    abonent.number = QStringLiteral("8-495-000-11-22");
    abonent.ports = QStringList { QStringLiteral("/dev/ttyS0"), QStringLiteral("COM2") };
    QTest::newRow("modem abonent")
        << int(ComAbonent) << abonent.toByteArray()
        << CRecordBytes().i32(4).str(abonent.number).list(abonent.ports).data()
        << QStringLiteral("8-495-000-11-22 /dev/ttyS0,COM2");
    AbonentComSettings anyPort;
    anyPort.number = QStringLiteral("1");
    // With no ports, the list is written as a single zero count. The state then ends in a space,
    // because joining an empty list gives an empty string.
    QTest::newRow("modem abonent, any port") << int(ComAbonent) << anyPort.toByteArray()
                                             << CRecordBytes().i32(4).str(QStringLiteral("1")).u32(0).data()
                                             << QStringLiteral("1 ");

    ChannelDedicatedSettings dedicated;
    dedicated.ports = { Spare, Modem };
    dedicated.keepConnection = true;
    dedicated.blockSize = 4096;
    QTest::newRow("channelDedicated.conf")
        << int(DedicatedChannel) << dedicated.toByteArray() << dedicatedChannelBytes(2, true, 4096, { Spare, Modem })
        << QStringLiteral("1 4096 [spare,modem]");

    AbonentDedicatedSettings line;
    line.port = QStringLiteral("/dev/ttyUSB1");
    QTest::newRow("dedicated abonent") << int(DedicatedAbonent) << line.toByteArray()
                                       << CRecordBytes().i32(1).str(line.port).data() << QStringLiteral("/dev/ttyUSB1");
}

void tst_SerialRecords::goldenBytes()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, written);
    QFETCH(QByteArray, golden);
    QFETCH(QString, state);
    // Compared as hex so that a mismatch prints readable bytes.
    QCOMPARE(written.toHex(), golden.toHex());
    QString read;
    // Reading golden bytes must give no error, that is, an empty string.
    QCOMPARE(readInto(kind, golden, &read), QString());
    QCOMPARE(read, state);
}

void tst_SerialRecords::damagedRecordGivesAnErrorAndAUsableRecord_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("state");

    const QByteArray modem = comChannelBytes(1, 1024, { Modem });
    // A version mismatch clears the ports but keeps the old block size of 2048.
    QTest::newRow("empty channelCom.conf") << int(ComChannel) << QByteArray() << versionError(0, 3)
                                           << QStringLiteral("2048 []");
    QTest::newRow("channelCom.conf of version 2") << int(ComChannel) << CRecordBytes().i32(2).i32(0).i32(64).data()
                                                  << versionError(2, 3) << QStringLiteral("2048 []");
    // A zero or negative count reads as no ports without an error, and the block size is taken
    // from the data.
    QTest::newRow("no ports") << int(ComChannel) << comChannelBytes(0, 256, {}) << QString()
                              << QStringLiteral("256 []");
    QTest::newRow("negative count") << int(ComChannel) << comChannelBytes(-5, 256, {}) << QString()
                                    << QStringLiteral("256 []");
    // When the count exceeds the records present, the reader stops at the end of the data, keeps
    // every complete port and reports Damaged. A count near 2^31 behaves the same.
    QTest::newRow("count above the records") << int(ComChannel) << comChannelBytes(3, 1024, { Modem }) << Damaged
                                             << QStringLiteral("1024 [modem]");
    QTest::newRow("huge count") << int(ComChannel) << comChannelBytes(0x7FFFFFFF, 1024, { Modem }) << Damaged
                                << QStringLiteral("1024 [modem]");
    // The second record loses its last three bytes, so only the complete first port is kept.
    QTest::newRow("record cut short is dropped")
        << int(ComChannel) << comChannelBytes(2, 1024, { Modem, Spare }).chopped(3) << Damaged
        << QStringLiteral("1024 [modem]");
    // Six bytes hold the version and only part of the count. The block size is never read, so 2048
    // stays and the ports are empty.
    QTest::newRow("header cut short") << int(ComChannel) << modem.left(6) << Damaged << QStringLiteral("2048 []");
    // The block size is clamped to 32..4096: 8 becomes 32, 100000 becomes 4096, and the dedicated
    // row's 0 becomes 32.
    QTest::newRow("block size 8 is raised") << int(ComChannel) << comChannelBytes(0, 8, {}) << QString()
                                            << QStringLiteral("32 []");
    QTest::newRow("block size 100000 is lowered") << int(ComChannel) << comChannelBytes(0, 100000, {}) << QString()
                                                  << QStringLiteral("4096 []");

    // A modem abonent with the wrong version keeps its earlier number and ports unchanged.
    QTest::newRow("empty modem abonent") << int(ComAbonent) << QByteArray() << versionError(0, 4)
                                         << QStringLiteral("old COM9");
    // A count of 0xFFFFFFF0 followed by a single port reads that one port and reports Damaged,
    // keeping the number from the data.
    QTest::newRow("modem abonent, huge port count")
        << int(ComAbonent) << CRecordBytes().i32(4).str(QStringLiteral("5")).u32(0xFFFFFFF0).str(QStringLiteral("COM1")).data()
        << Damaged << QStringLiteral("5 COM1");

    // Byte 3 is the last byte of the version field, so the stored version becomes 3. The keep flag
    // stays at its initial false and the ports are cleared.
    QTest::newRow("dedicated of version 3") << int(DedicatedChannel) << dedicatedChannelBytes(1, true, 64, { Modem })
                                                                            .replace(3, 1, "\x03")
                                            << versionError(3, 2) << QStringLiteral("0 2048 []");
    // A dedicated channel with no port data is valid when its count is 0. A count of 1 reports
    // Damaged but keeps the header's flag and block size.
    QTest::newRow("dedicated cut after the header, no ports")
        << int(DedicatedChannel) << dedicatedChannelBytes(0, true, 128, {}) << QString() << QStringLiteral("1 128 []");
    QTest::newRow("dedicated cut after the header, one port")
        << int(DedicatedChannel) << dedicatedChannelBytes(1, true, 128, {}) << Damaged << QStringLiteral("1 128 []");
    QTest::newRow("dedicated block size 0") << int(DedicatedChannel) << dedicatedChannelBytes(0, false, 0, {})
                                            << QString() << QStringLiteral("0 32 []");

    // A dedicated abonent with the wrong version keeps its old port. One cut inside its name
    // reports Damaged and leaves the port empty.
    QTest::newRow("empty dedicated abonent") << int(DedicatedAbonent) << QByteArray() << versionError(0, 1)
                                             << QStringLiteral("old");
    QTest::newRow("dedicated abonent cut in its name")
        << int(DedicatedAbonent) << CRecordBytes().i32(1).str(QStringLiteral("COM1")).data().chopped(1) << Damaged
        << QString();
}

void tst_SerialRecords::damagedRecordGivesAnErrorAndAUsableRecord()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    QFETCH(QString, state);
    // A stored count must not drive the reader: one that did would still be reading
    // 2^31 records long after the wait.
    QString read;
    QString readError;
    // The reader captures the locals by reference, so they must outlive the thread.
    std::unique_ptr<QThread> reader(QThread::create([&] { readError = readInto(kind, bytes, &read); }));
    reader->start();
    // If the read is still running after the timeout, the test waits for it to end before failing.
    // Leaving the function first would destroy the captured locals and the QThread while the
    // thread still runs.
    if (!reader->wait(ReadWait)) {
        reader->wait();
        QFAIL("the reader went on past the data");
    }
    QCOMPARE(readError, error);
    QCOMPARE(read, state);
}

void tst_SerialRecords::portListsCompareInOrder()
{
    // List equality depends on order and on every field, so changing stopBits alone makes the
    // lists unequal.
    const QList<DedicatedPortSettings> ports { Modem, Spare };
    QVERIFY(ports == (QList<DedicatedPortSettings> { Modem, Spare }));
    QVERIFY(ports != (QList<DedicatedPortSettings> { Spare, Modem }));
    DedicatedPortSettings changed = Modem;
    changed.stopBits = 2;
    QVERIFY(ports != (QList<DedicatedPortSettings> { changed, Spare }));
}

QTEST_APPLESS_MAIN(tst_SerialRecords)
#include "tst_serialrecords.moc"
