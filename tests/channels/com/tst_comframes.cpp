// Guards the serial frame: the header and data checks every peer computes (the header
// check differs from the common CRC-16 once a byte reaches 0x80), the exact frame
// bytes, and how the parser finds frames again in noise and split reads; junk shaped
// like headers costs each byte one scan and bounded checks, and nothing on stderr.
#include "ccompacket.h"
#include "serialjunk.h"

#include <QTest>

namespace {

// Runs CComPacket's header and data checks on fixed inputs, builds frames with makePacket and
// reads them back with parse, then feeds parse a growing buffer the way a serial read loop does.
// Each read appends to the buffer, and parse is called until it returns false. It takes finished
// frames and noise off the front and leaves any unmatched tail behind for the next read. The Scan
// struct goes to parse on every call, so its check credit and its counters of dropped bytes and
// corrupted frames build up across calls.
QByteArray bytes(const char* hex)
{
    return QByteArray::fromHex(hex);
}

// Shared with countDebugLine through the global Qt message handler, so each test that installs the
// handler must reset it first.
int g_debugLines = 0;

// Has the QtMessageHandler signature, so qInstallMessageHandler accepts it, and it counts every
// message whatever its type.
void countDebugLine(QtMsgType, const QMessageLogContext&, const QString&)
{
    ++g_debugLines;
}

} // namespace

class tst_ComFrames : public QObject
{
    Q_OBJECT

private slots:
    void headerCheck_data();
    void headerCheck();
    void dataCheck_data();
    void dataCheck();
    void frameBytesBothWays_data();
    void frameBytesBothWays();
    void parserResynchronisesAfterNoise_data();
    void parserResynchronisesAfterNoise();
    void emptyFrameClearsOldData();
    void headerShapedJunkIsScannedOnce();
    void checksOfJunkStayWithinTheCredit_data();
    void checksOfJunkStayWithinTheCredit();
};

void tst_ComFrames::headerCheck_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<quint16>("check");
    QTest::newRow("data 1, 3 bytes") << bytes("7c00010300") << quint16(0xE5C2);
    QTest::newRow("confirmation, 1 byte") << bytes("7c01000100") << quint16(0xC224);
    QTest::newRow("disconnect") << bytes("7c02000000") << quint16(0x6AC9);
    QTest::newRow("length byte 0xF6 takes the upper table") << bytes("7c0001f603") << quint16(0xF6D8);
    // One byte b >= 0x80 from the start value gives 0xFF00 ^ T[256 + (b ^ 0xFF)].
    QTest::newRow("0xFF takes T[256]") << bytes("ff") << quint16(0xFF00 ^ 0x8320);
    QTest::newRow("0xFE takes T[257]") << bytes("fe") << quint16(0xFF00 ^ 0xEDB8);
    // An empty range returns the start value untouched.
    QTest::newRow("empty") << QByteArray() << quint16(0xFFFF);
}

void tst_ComFrames::headerCheck()
{
    QFETCH(QByteArray, header);
    QFETCH(quint16, check);
    // crc16 takes a raw pointer and a length, not a QByteArray.
    QCOMPARE(CComPacket::crc16(header.constData(), header.size()), check);
}

void tst_ComFrames::dataCheck_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<quint32>("check");
    // 0xCBF43926 is the published CRC-32 check value for this string, so crc32 is the common
    // CRC-32.
    QTest::newRow("check string") << QByteArray("123456789") << quint32(0xCBF43926);
    // The same value ends the data frame in frameBytesBothWays as 0285ac4a, low byte first, so the
    // data check covers the header, its check and the data.
    QTest::newRow("frame of abc") << bytes("7c00010300c2e5616263") << quint32(0x4AAC8502);
    // Zero here means the start value and the final inversion cancel out on empty input.
    QTest::newRow("empty") << QByteArray() << quint32(0);
}

void tst_ComFrames::dataCheck()
{
    QFETCH(QByteArray, data);
    QFETCH(quint32, check);
    QCOMPARE(CComPacket::crc32(data.constData(), data.size()), check);
}

void tst_ComFrames::frameBytesBothWays_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("number");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("frame");
    // The header check 0xE5C2 from headerCheck_data appears as c2e5 after the five header bytes,
    // also low byte first.
    QTest::newRow("data") << 0 << 1 << QByteArray("abc") << bytes("7c00010300c2e56162630285ac4a");
    QTest::newRow("confirmation") << 1 << 0 << bytes("010203") << bytes("7c0100030046a40102030a792b96");
    QTest::newRow("disconnect") << 2 << 0 << QByteArray() << bytes("7c02000000c96a");
}

void tst_ComFrames::frameBytesBothWays()
{
    QFETCH(int, type);
    QFETCH(int, number);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, frame);
    CComPacket packet;
    packet.type = quint8(type);
    packet.number = quint8(number);
    packet.data = data;
    // A preset frame proves that makePacket replaces the frame rather than appending to it.
    packet.frame = "stale";
    packet.makePacket();
    QCOMPARE(packet.frame.toHex(), frame.toHex());

    CComPacket parsed;
    QByteArray buffer = frame;
    QVERIFY(parsed.parse(buffer));
    // A full frame leaves nothing behind, so parse consumes exactly the frame's bytes.
    QVERIFY(buffer.isEmpty());
    QCOMPARE(int(parsed.type), type);
    QCOMPARE(int(parsed.number), number);
    QCOMPARE(parsed.data, data);
    QCOMPARE(parsed.frame, frame);
}

void tst_ComFrames::parserResynchronisesAfterNoise_data()
{
    const QByteArray abc = bytes("7c00010300c2e56162630285ac4a");
    const QByteArray disconnect = bytes("7c02000000c96a");
    QByteArray badData = abc;
    // Byte 8 lies past the five header bytes and their check, so the header still passes and only
    // the data check fails.
    badData[8] = 'x';
    QByteArray badHeader = abc;
    // Byte 3 is inside the header, so the header check fails and the parser must look for the next
    // marker.
    badHeader[3] = 4;
    QByteArray marker7c("\x7c\x7c\x7c", 3);
    // A header that checks but announces more than the link ever sends.
    QByteArray huge = bytes("7c0001ff7f");
    const quint16 hugeCheck = CComPacket::crc16(huge.constData(), 5);
    // The check is appended low byte first, matching the frames above, so this header passes and
    // only its size marks it as junk.
    huge.append(char(hugeCheck & 0xFF)).append(char(hugeCheck >> 8));
    // A Data header that checks but carries no data, ahead of the real frame 1.
    QByteArray emptyData = bytes("7c00010000");
    const quint16 emptyCheck = CComPacket::crc16(emptyData.constData(), 5);
    emptyData.append(char(emptyCheck & 0xFF)).append(char(emptyCheck >> 8));
    CComPacket withMarker;
    withMarker.number = 2;
    // The payload holds the bytes of a whole disconnect frame, and the parser must not find a
    // frame inside it.
    withMarker.data = disconnect; // a frame inside the data is data
    withMarker.makePacket();

    QTest::addColumn<QList<QByteArray>>("reads");
    QTest::addColumn<QList<QByteArray>>("found");
    QTest::addColumn<QByteArray>("left");
    QTest::newRow("noise before a frame") << QList<QByteArray> { "noise\r\nOK\r\n" + abc } << QList<QByteArray> { abc }
                                          << QByteArray();
    // Six is one byte short of a header and its check, so this tail could still be the start of a
    // frame and is kept.
    QTest::newRow("noise alone keeps its last 6 bytes")
        << QList<QByteArray> { "0123456789" } << QList<QByteArray>() << QByteArray("456789");
    QTest::newRow("false markers") << QList<QByteArray> { marker7c + abc } << QList<QByteArray> { abc } << QByteArray();
    QTest::newRow("corrupted header") << QList<QByteArray> { badHeader + disconnect }
                                      << QList<QByteArray> { disconnect } << QByteArray();
    QTest::newRow("corrupted data check") << QList<QByteArray> { badData + disconnect }
                                          << QList<QByteArray> { disconnect } << QByteArray();
    // A frame that starts inside the span claimed by a header that passed its check is not found,
    // and the buffer still ends with the last 6 bytes.
    QTest::newRow("frame within 7 bytes of a bad one is lost")
        << QList<QByteArray> { badData.left(7) + disconnect + "abcd" }
        << QList<QByteArray>() << (badData.left(7) + disconnect + "abcd").right(6);
    QTest::newRow("frame split across reads")
        << QList<QByteArray> { "xy" + abc.left(4), abc.mid(4, 6), abc.mid(10) } << QList<QByteArray> { abc }
        << QByteArray();
    QTest::newRow("two frames in one read") << QList<QByteArray> { disconnect + abc }
                                            << QList<QByteArray> { disconnect, abc } << QByteArray();
    QTest::newRow("frame inside data is not a frame") << QList<QByteArray> { withMarker.frame }
                                                      << QList<QByteArray> { withMarker.frame } << QByteArray();
    QTest::newRow("oversized length is noise") << QList<QByteArray> { huge + abc } << QList<QByteArray> { abc }
                                               << QByteArray();
    QTest::newRow("empty Data frame is noise") << QList<QByteArray> { emptyData + abc } << QList<QByteArray> { abc }
                                               << QByteArray();
}

void tst_ComFrames::parserResynchronisesAfterNoise()
{
    QFETCH(QList<QByteArray>, reads);
    QFETCH(QList<QByteArray>, found);
    QFETCH(QByteArray, left);
    QByteArray buffer;
    QList<QByteArray> frames;
    CComPacket packet;
    for (const QByteArray& read : reads) {
        buffer.append(read);
        // The same packet is reused, and each successful parse overwrites its fields, including
        // frame.
        while (packet.parse(buffer))
            frames.append(packet.frame);
    }
    QCOMPARE(frames, found);
    QCOMPARE(buffer, left);
}

void tst_ComFrames::emptyFrameClearsOldData()
{
    CComPacket packet;
    packet.data = "old";
    QByteArray buffer = bytes("7c02000000c96a");
    // The frame carries no data, so parse must empty data rather than keep the old "old".
    QVERIFY(packet.parse(buffer));
    QVERIFY(packet.data.isEmpty());
    QCOMPARE(int(packet.type), int(CComPacket::Disconnect));
}

// Read by read, the bytes in front of a junk header that waits for its data are
// dropped: the buffer never holds more than one frame and a read, and the debug output
// gets nothing.
void tst_ComFrames::headerShapedJunkIsScannedOnce()
{
    const int read = 100;
    const QByteArray junk = SerialJunk::headerShapedJunk(256 * 1024);
    // Restored before any QVERIFY, because a failing check returns at once and would leave the
    // counter installed for later tests.
    const QtMessageHandler previous = qInstallMessageHandler(countDebugLine);
    g_debugLines = 0;
    QByteArray buffer;
    CComPacket packet;
    int largest = 0;
    bool found = false;
    for (int at = 0; at < junk.size() && !found; at += read) {
        buffer.append(junk.mid(at, read));
        found = packet.parse(buffer);
        largest = qMax(largest, buffer.size());
    }
    qInstallMessageHandler(previous);
    QVERIFY(!found);
    QCOMPARE(g_debugLines, 0);
    // One largest frame, with its 11 bytes of header, checks and data check, plus one read, is the
    // most that may ever be waiting.
    QVERIFY2(largest <= CComPacket::MaxDataSize + 11 + read, qPrintable(QString::number(largest)));
}

void tst_ComFrames::checksOfJunkStayWithinTheCredit_data()
{
    QTest::addColumn<qint64>("perByte");
    // A negative value means no credit limit is applied.
    QTest::newRow("no credit limit: each junk header checked once") << qint64(-1);
    QTest::newRow("16 check bytes per byte, as the channels give") << qint64(16);
}

// A flood of junk headers costs at most the credit, and a frame behind it is found.
void tst_ComFrames::checksOfJunkStayWithinTheCredit()
{
    QFETCH(qint64, perByte);
    const int read = 100;
    const int frameSize = CComPacket::MaxDataSize + 11;
    const QByteArray abc = bytes("7c00010300c2e56162630285ac4a");
    const QByteArray junk = SerialJunk::headerShapedJunk(256 * 1024);
    // The filler is one full largest frame, so the span any junk header could claim ends before
    // abc arrives.
    const QByteArray stream = junk + QByteArray(frameSize, 'n') + abc;
    QByteArray buffer;
    CComPacket packet;
    CComPacket::Scan scan;
    // Minus one turns the limit off; otherwise the credit starts at zero and is earned per byte
    // received.
    scan.checkCredit = perByte < 0 ? -1 : 0;
    qint64 given = 0;
    QList<QByteArray> frames;
    for (int at = 0; at < stream.size(); at += read) {
        const QByteArray chunk = stream.mid(at, read);
        buffer.append(chunk);
        if (perByte > 0) {
            // With 16 per byte, each 100-byte read adds 1600 bytes of credit.
            scan.checkCredit += perByte * chunk.size();
            given += perByte * chunk.size();
        }
        while (packet.parse(buffer, &scan))
            frames.append(packet.frame);
    }
    QCOMPARE(frames, QList<QByteArray>{ abc });
    // Every byte except the real frame's is counted as dropped.
    QCOMPARE(scan.droppedBytes, qint64(stream.size() - abc.size()));
    if (perByte < 0) {
        // With no limit, every 8 junk bytes yield exactly one corrupted frame, so each junk header
        // is counted once.
        QCOMPARE(scan.corruptedFrames, qint64(junk.size() / 8));
        return;
    }
    QVERIFY(scan.corruptedFrames > 0);
    // Each corrupted frame may have cost up to a header plus the largest data in checked bytes,
    // and the credit spent is what was given minus what is left.
    QVERIFY(scan.corruptedFrames * (CComPacket::HeaderSize + CComPacket::MaxDataSize) <= given - scan.checkCredit);
}

// The tests need no event loop or widgets, so no application object is created.
QTEST_APPLESS_MAIN(tst_ComFrames)
#include "tst_comframes.moc"
