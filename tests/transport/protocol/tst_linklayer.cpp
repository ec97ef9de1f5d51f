// Guards the link layer between two transport daemons: frame bytes, frames split over
// ticks or packed into one, the hash check in both directions, silence and pings, and
// every kind of bad input from the peer, which must end the connection at once.
#include "cbasepacketping.h"
#include "clinkframereader.h"
#include "cmemorychannel.h"
#include "cpacketmessagetransitinfoconfirmation.h"
#include "cpacketnothingtosend.h"
#include "cpacketversion.h"
#include "ctestinstallation.h"
#include "ctestlinkprotocol.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QThread>
#include <QSignalSpy>
#include <QtEndian>
#include <QtTest>

#include <thread>

namespace {

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

const CBaseProtocol::Tuning QuietTuning{ 10, 0, 0, 1 << 20 };

// A protocol over one end of a line whose other end the test drives by hand.
struct CLink
{
    explicit CLink(const CBaseProtocol::Tuning& tuning = QuietTuning)
    {
        const auto ends = CMemoryChannel::makePair();
        mine = ends.first;
        peer.reset(ends.second);
        protocol = std::make_unique<CTestLinkProtocol>(mine, tuning);
        finished = std::make_unique<QSignalSpy>(protocol.get(), &CAbstractProtocol::finished);
        protocol->start();
    }

    QByteArray received() { return peer->read(1 << 24); }

    CMemoryChannel* mine;
    std::unique_ptr<CMemoryChannel> peer;
    std::unique_ptr<CTestLinkProtocol> protocol;
    std::unique_ptr<QSignalSpy> finished;
};

QByteArray md4(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md4);
}

QByteArray hashCheckFrame(const QByteArray& digest)
{
    return hex("00000016 0001 00000010") + digest;
}

QByteArray frameOf(const QByteArray& body)
{
    QByteArray length(4, '\0');
    qToBigEndian(qint32(body.size()), length.data());
    return length + body;
}

// The upper packets handed up, without the calls with null.
QList<int> handedTypes(const CTestLinkProtocol& protocol)
{
    QList<int> types = protocol.calls;
    types.removeAll(-1);
    return types;
}

} // namespace

class tst_LinkLayer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void frameBytes();
    void frameArrivingOneBytePerTick();
    void twoFramesInOneTick();
    void arrivalIsReadAtOnce();
    void frameBufferGrowsWithWhatArrived();
    void longFramesShareOneBudget();
    void dataDumpFollowsTheSettingFromTickToTick();
    void hashCheckCadence_data();
    void hashCheckCadence();
    void receivedHashCheck_data();
    void receivedHashCheck();
    void packetAwaitingItsCheck_data();
    void packetAwaitingItsCheck();
    void heldPacketEndsAtItsTimeOut();
    void heldBatchAwaitingOneCheck_data();
    void heldBatchAwaitingOneCheck();
    void heldPacketsShareOneCheck();
    void heldBatchesBetweenTwoEnds();
    void silenceEndsWithReasonTwo();
    void pingsAtHalfThePeersLimit();
    void peerSilentTimeoutIsClamped_data();
    void peerSilentTimeoutIsClamped();
    void badInputEndsConnection_data();
    void badInputEndsConnection();
    void receivedDisconnectEndsWithoutAnswer();
    void stopFromAnotherThreadMidFrame();
    void lineCutMidFrameEndsWithoutDisconnect();
    void twoEndsExchangeWithHashChecks();
    void timersDriveTwoEndsInTwoThreads();

private:
    std::unique_ptr<CTestInstallation> m_tree;
};

void tst_LinkLayer::initTestCase()
{
    m_tree = std::make_unique<CTestInstallation>();
}

void tst_LinkLayer::frameBytes()
{
    CLink link;
    link.protocol->write(CBasePacketPing());
    QCOMPARE(link.received(), hex("00000002 0002"));
    link.protocol->write(CPacketNothingToSend());
    QCOMPARE(link.received(), hex("00000002 0043"));
    CPacketVersion version;
    version.version = 16;
    link.protocol->write(version);
    QCOMPARE(link.received(), hex("00000006 0040 00000010"));
    CPacketMessageTransitInfoConfirmation confirmation;
    confirmation.asInput = true;
    link.protocol->write(confirmation);
    QCOMPARE(link.received(), hex("00000003 004a 01"));
    link.protocol->disconnectFromAbonent(CBaseProtocol::ReasonSilence);
    QCOMPARE(link.received(), hex("00000003 0000 02"));
    QVERIFY(!link.mine->isConnected());
}

void tst_LinkLayer::frameArrivingOneBytePerTick()
{
    CLink link;
    const QByteArray frame = hex("00000002 0043");
    for (int i = 0; i < 5; ++i) {
        link.peer->write(frame.mid(i, 1));
        link.protocol->tick();
    }
    QCOMPARE(link.protocol->calls, (QList<int>{ -1, -1, -1, -1, -1 }));
    link.peer->write(frame.right(1));
    link.protocol->tick();
    QCOMPARE(link.protocol->calls.mid(5), (QList<int>{ 67, -1, -1 }));
}

void tst_LinkLayer::twoFramesInOneTick()
{
    CLink link;
    link.peer->write(hex("00000002 0043 00000006 0040 00000010"));
    link.protocol->tick();
    QCOMPARE(link.protocol->calls, (QList<int>{ 67, -1, 64, -1, -1 }));
}

// An arrival the channel tells of is read at once, however far off the next tick. One
// told while a packet is handled waits for that tick, which reads on: no packet is
// handed up inside another's handling.
void tst_LinkLayer::arrivalIsReadAtOnce()
{
    CLink link(CBaseProtocol::Tuning{ 60000, 0, 0, 1 << 20 });
    link.peer->write(hex("00000002 0043"));
    link.protocol->inputArrived();
    QCOMPARE(link.protocol->calls, (QList<int>{ 67, -1, -1 }));
    link.protocol->calls.clear();
    link.protocol->arrivalWhileHandling = true;
    link.peer->write(hex("00000002 0043 00000006 0040 00000010"));
    link.protocol->inputArrived();
    QCOMPARE(link.protocol->calls, (QList<int>{ 67, -1, 64, -1, -1 }));
}

// A peer that announces a long frame and sends only its beginning must not make the
// reader hold the announced length: what it holds grows with what came.
void tst_LinkLayer::frameBufferGrowsWithWhatArrived()
{
    const auto ends = CMemoryChannel::makePair();
    const std::unique_ptr<CMemoryChannel> mine(ends.first);
    const std::unique_ptr<CMemoryChannel> peer(ends.second);
    const qint32 announced = 16 << 20;
    CReceiveBudget budget(3 * qint64(announced));
    QVERIFY(budget.longestFrame() >= announced);
    CLinkFrameReader reader(announced, budget);
    QByteArray head(4, '\0');
    qToBigEndian(announced, head.data());
    peer->write(head + QByteArray(1000, 'x'));
    QByteArray body;
    QCOMPARE(reader.read(*mine, &body), CLinkFrameReader::NeedMore);
    QVERIFY2(reader.reservedBytes() <= 2000, qPrintable(QString::number(reader.reservedBytes())));

    qint64 arrived = 1000;
    CLinkFrameReader::Result result = CLinkFrameReader::NeedMore;
    while (result == CLinkFrameReader::NeedMore) {
        const int chunk = int(qMin<qint64>(3 << 20, announced - arrived));
        peer->write(QByteArray(chunk, 'y'));
        arrived += chunk;
        result = reader.read(*mine, &body);
        if (result == CLinkFrameReader::NeedMore)
            QVERIFY2(reader.reservedBytes() <= 2 * arrived, qPrintable(QString::number(reader.reservedBytes())));
    }
    QCOMPARE(result, CLinkFrameReader::Frame);
    QCOMPARE(body.size(), announced);
    QCOMPARE(body.left(1000), QByteArray(1000, 'x'));
    QCOMPARE(reader.reservedBytes(), qint64(0));
}

// Long frames share one budget, each costing twice its length: one that does not fit is
// not read and its channel is told to take little ahead; it goes on in its turn once an
// earlier frame is handled, and a later long frame that would fit does not pass it.
// Short frames are never held, and attachment parts never wait for long frames.
void tst_LinkLayer::longFramesShareOneBudget()
{
    CReceiveBudget budget(8 << 20);
    struct End
    {
        std::unique_ptr<CMemoryChannel> mine;
        std::unique_ptr<CMemoryChannel> peer;
        std::unique_ptr<CLinkFrameReader> reader;
        QByteArray body;
        CLinkFrameReader::Result read() { return reader->read(*mine, &body); }
    };
    auto end = [&budget](qint32 length) {
        const auto ends = CMemoryChannel::makePair();
        End made{ std::unique_ptr<CMemoryChannel>(ends.first), std::unique_ptr<CMemoryChannel>(ends.second),
                  std::make_unique<CLinkFrameReader>(16 << 20, budget), QByteArray() };
        QByteArray head(4, '\0');
        qToBigEndian(length, head.data());
        made.peer->write(head + QByteArray(length, 'f'));
        return made;
    };
    End first = end(3 << 20);
    End second = end(3 << 20);
    End later = end(3 << 19);
    End shortOne = end(1000);
    End part = end(CReceiveBudget::PartFrame);

    QCOMPARE(first.read(), CLinkFrameReader::Frame);
    QCOMPARE(budget.used(), qint64(6 << 20));
    QCOMPARE(second.read(), CLinkFrameReader::NeedMore);
    QVERIFY(second.reader->waitingForRoom());
    QCOMPARE(second.reader->reservedBytes(), qint64(0));
    QCOMPARE(second.mine->readAhead(), CReceiveBudget::ShortFrame);
    QCOMPARE(later.read(), CLinkFrameReader::NeedMore);
    QVERIFY(later.reader->waitingForRoom());
    QCOMPARE(shortOne.read(), CLinkFrameReader::Frame);
    shortOne.reader->frameHandled();
    QCOMPARE(part.read(), CLinkFrameReader::Frame);
    part.reader->frameHandled();

    first.reader->frameHandled();
    QCOMPARE(later.read(), CLinkFrameReader::NeedMore);
    QCOMPARE(second.read(), CLinkFrameReader::Frame);
    QCOMPARE(second.body.size(), 3 << 20);
    QCOMPARE(later.read(), CLinkFrameReader::NeedMore);
    second.reader->frameHandled();
    QCOMPARE(later.read(), CLinkFrameReader::Frame);
    later.reader->frameHandled();
    QCOMPARE(budget.used(), qint64(0));
}

// The setting is read when a tick meets its first frame, not at every idle tick, and a
// change made by another process still holds from the next tick on.
void tst_LinkLayer::dataDumpFollowsTheSettingFromTickToTick()
{
    CLink link;
    const QByteArray frame = hex("00000002 0043");
    int seen = m_tree->logText().size();
    const auto newLines = [&]() {
        const QString text = m_tree->logText();
        const QString added = text.mid(seen);
        seen = text.size();
        return added;
    };
    m_tree->writeSetting(QStringLiteral("Debug/transportData"), true);
    link.protocol->tick();
    link.peer->write(frame);
    link.protocol->tick();
    link.protocol->write(CBasePacketPing());
    QString added = newLines();
    QVERIFY2(added.contains(QStringLiteral("Чтение: 0043")), qPrintable(added));
    QVERIFY2(added.contains(QStringLiteral("Запись: 0002")), qPrintable(added));

    QTest::qWait(50); // a modification time of its own for the next change
    m_tree->writeSetting(QStringLiteral("Debug/transportData"), false);
    link.protocol->tick();
    link.peer->write(frame);
    link.protocol->tick();
    link.protocol->write(CBasePacketPing());
    added = newLines();
    QVERIFY2(!added.contains(QStringLiteral("Чтение:")) && !added.contains(QStringLiteral("Запись:")), qPrintable(added));
    QCOMPARE(link.protocol->calls.count(67), 2);
}

void tst_LinkLayer::hashCheckCadence_data()
{
    QTest::addColumn<int>("checkCount");
    QTest::newRow("every 32") << 32;
    QTest::newRow("never") << 0;
}

void tst_LinkLayer::hashCheckCadence()
{
    QFETCH(int, checkCount);
    CLink link({ 10, 0, checkCount, 1 << 20 });
    const QByteArray frame = hex("00000002 0043");
    for (int i = 0; i < 32; ++i)
        link.protocol->write(CPacketNothingToSend());
    link.protocol->write(CBasePacketPing()); // link packets neither count nor enter the digest
    link.protocol->tick();
    QCOMPARE(link.received(), frame.repeated(32) + hex("00000002 0002"));

    link.protocol->write(CPacketNothingToSend());
    link.protocol->tick();
    if (checkCount == 0)
        QCOMPARE(link.received(), frame);
    else
        QCOMPARE(link.received(), frame + hashCheckFrame(md4(hex("0043").repeated(33))));

    link.protocol->write(CPacketNothingToSend());
    link.protocol->tick();
    QCOMPARE(link.received(), frame); // the digest started again
}

void tst_LinkLayer::receivedHashCheck_data()
{
    QTest::addColumn<qint64>("corruptOffset");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("check");
    QTest::newRow("intact") << qint64(-1) << QByteArray() << "matched";
    QTest::newRow("one byte of an attachment flipped")
        << qint64(6 + 2 + 4 + 5) << hex("00000003 0000 01") << "Ошибка сравнения хеш сумм. Канал не надежен. Разъединение.";
}

// A check that fails tells the upper protocol at once, and nothing the peer sent after it
// is read: the line that changed one byte may have changed more.
void tst_LinkLayer::receivedHashCheck()
{
    QFETCH(qint64, corruptOffset);
    QFETCH(QByteArray, answer);
    QFETCH(QString, check);
    CLink link;
    // Three attachment parts of ten bytes (frame: length, type 77, QByteArray, bool),
    // the check of them, and one part more.
    const QByteArray body = hex("004d 0000000a 30313233343536373839 00");
    const QByteArray frame = hex("00000011") + body;
    if (corruptOffset >= 0)
        link.peer->corruptWrittenByte(corruptOffset);
    link.peer->write(frame.repeated(3) + hashCheckFrame(md4(body.repeated(3))) + frame);
    link.protocol->tick();

    QCOMPARE(link.protocol->checks, QStringList{ check });
    QCOMPARE(link.protocol->parts.size(), answer.isEmpty() ? 4 : 3);
    QCOMPARE(link.received(), answer);
    link.protocol->tick();
    QCOMPARE(link.mine->isConnected(), answer.isEmpty());
    QCOMPARE(link.finished->count(), answer.isEmpty() ? 0 : 1);
}

void tst_LinkLayer::packetAwaitingItsCheck_data()
{
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<bool>("handed");
    QTest::addColumn<QByteArray>("answer");

    const QByteArray confirmation = hex("004a 01");
    QTest::newRow("its check matches") << hashCheckFrame(md4(confirmation)) << true << QByteArray();
    QTest::newRow("its check fails") << hashCheckFrame(md4(hex("004a 00"))) << false << hex("00000003 0000 01");
    QTest::newRow("a packet comes before its check") << hex("00000002 0043") + hashCheckFrame(md4(confirmation)) << false
                                                     << QByteArray();
    QTest::newRow("the line ends first") << QByteArray() << false << QByteArray();
}

// A packet the upper protocol takes only under a check reaches it once the check right
// after it has matched, and never otherwise: not when the check fails, not when another
// packet comes first, not when the connection ends.
void tst_LinkLayer::packetAwaitingItsCheck()
{
    QFETCH(QByteArray, after);
    QFETCH(bool, handed);
    QFETCH(QByteArray, answer);
    CLink link;
    link.protocol->awaited << CPacketMessageTransitInfoConfirmation::Type;
    link.peer->write(hex("00000003 004a 01"));
    link.protocol->tick();
    QVERIFY(!link.protocol->calls.contains(CPacketMessageTransitInfoConfirmation::Type));
    if (after.isEmpty())
        link.peer->disconnectFromAbonent();
    link.peer->write(after);
    link.protocol->tick();
    link.protocol->tick();
    QCOMPARE(link.protocol->calls.contains(CPacketMessageTransitInfoConfirmation::Type), handed);
    QCOMPARE(link.finished->count(), handed ? 0 : 1);
    QVERIFY(!link.protocol->calls.contains(CPacketNothingToSend::Type));
    QCOMPARE(link.received(), answer);
}

// A peer that never sends the check after a held packet holds the connection no longer
// than the held packet's time-out: it ends with the reason silence and a line that says
// why, the packet never handed up, however busy the peer keeps the line with pings.
void tst_LinkLayer::heldPacketEndsAtItsTimeOut()
{
    CLink link({ 10, 0, 0, 1 << 20, 100 });
    link.protocol->awaited << CPacketMessageTransitInfoConfirmation::Type;
    link.peer->write(hex("00000003 004a 01"));
    QElapsedTimer waited;
    waited.start();
    while (link.finished->isEmpty() && !waited.hasExpired(10000)) {
        link.peer->write(hex("00000002 0002"));
        link.protocol->tick();
        QTest::qWait(10);
    }
    QCOMPARE(link.finished->count(), 1);
    QVERIFY(!link.protocol->calls.contains(CPacketMessageTransitInfoConfirmation::Type));
    QCOMPARE(link.received(), hex("00000003 0000 02"));
    QCOMPARE(link.protocol->checks.size(), 1);
    QVERIFY2(link.protocol->checks.first().contains(QStringLiteral("не прислал проверку хешей после своего пакета '74'")),
             qPrintable(link.protocol->checks.first()));
}

void tst_LinkLayer::heldBatchAwaitingOneCheck_data()
{
    QTest::addColumn<QByteArray>("batch");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<QList<int>>("handed");
    QTest::addColumn<QByteArray>("answer");

    // A confirmation (74), an attachment part of ten bytes (77) and a confirmation again.
    const QByteArray part = hex("004d 0000000a 30313233343536373839 00");
    const QByteArray batch = frameOf(hex("004a 01")) + frameOf(part) + frameOf(hex("004a 00"));
    const QByteArray matching = hashCheckFrame(md4(hex("004a 01") + part + hex("004a 00")));
    QTest::newRow("the check matches") << batch << matching << QList<int>{ 74, 77, 74 } << QByteArray();
    QTest::newRow("the check is damaged") << batch << hashCheckFrame(md4(hex("004a 01") + part + hex("004a 01")))
                                          << QList<int>() << hex("00000003 0000 01");
    QTest::newRow("a packet not held comes before the check")
        << batch << hex("00000002 0043") + matching << QList<int>() << QByteArray();
    QTest::newRow("the line ends first") << batch << QByteArray() << QList<int>() << QByteArray();
    const QByteArray one = hex("004a 01");
    QTest::newRow("one packet more than a check may cover")
        << frameOf(one).repeated(CBaseProtocol::MaxHeldPackets + 1)
        << hashCheckFrame(md4(one.repeated(CBaseProtocol::MaxHeldPackets + 1))) << QList<int>() << QByteArray();
    const QByteArray wide = hex("004d 0000fffa") + QByteArray(0xfffa, 'w') + hex("00");
    QTest::newRow("more bytes than a check may cover") << frameOf(one) + frameOf(wide) << hashCheckFrame(md4(one + wide))
                                                       << QList<int>() << QByteArray();
}

// Held packets sent back to back wait for the one check after the last of them: all of
// them reach the upper protocol in order once it matched, none otherwise.
void tst_LinkLayer::heldBatchAwaitingOneCheck()
{
    QFETCH(QByteArray, batch);
    QFETCH(QByteArray, after);
    QFETCH(QList<int>, handed);
    QFETCH(QByteArray, answer);
    CLink link;
    link.protocol->awaited << CPacketMessageTransitInfoConfirmation::Type << CPacketMessageAttach::Type;
    link.peer->write(batch);
    link.protocol->tick();
    QCOMPARE(handedTypes(*link.protocol), QList<int>());
    if (after.isEmpty())
        link.peer->disconnectFromAbonent();
    link.peer->write(after);
    link.protocol->tick();
    link.protocol->tick();
    QCOMPARE(handedTypes(*link.protocol), handed);
    QCOMPARE(link.finished->count(), handed.isEmpty() ? 1 : 0);
    QCOMPARE(link.received(), answer);
}

// Held packets written in one tick go with one check after the last of them; a frame the
// peer would not hold, or one more than a check may cover, sends the check first.
void tst_LinkLayer::heldPacketsShareOneCheck()
{
    CLink link;
    link.protocol->checkedAfter << CPacketMessageTransitInfoConfirmation::Type;
    link.protocol->mayWait << CPacketMessageTransitInfoConfirmation::Type;
    CPacketMessageTransitInfoConfirmation confirmation;
    confirmation.asInput = true;
    const QByteArray body = hex("004a 01");

    for (int i = 0; i < 3; ++i)
        link.protocol->write(confirmation);
    QCOMPARE(link.received(), frameOf(body).repeated(3));
    link.protocol->tick();
    QCOMPARE(link.received(), hashCheckFrame(md4(body.repeated(3))));

    link.protocol->write(confirmation);
    link.protocol->write(CPacketNothingToSend());
    QCOMPARE(link.received(), frameOf(body) + hashCheckFrame(md4(body)) + hex("00000002 0043"));
    link.protocol->tick();
    QCOMPARE(link.received(), QByteArray());

    const int most = CBaseProtocol::MaxHeldPackets;
    for (int i = 0; i <= most; ++i)
        link.protocol->write(confirmation);
    link.protocol->tick();
    QCOMPARE(link.received(), frameOf(body).repeated(most) + hashCheckFrame(md4(hex("0043") + body.repeated(most)))
                                  + frameOf(body) + hashCheckFrame(md4(body)));
}

// What one end batches the other takes: every packet reaches it, in order.
void tst_LinkLayer::heldBatchesBetweenTwoEnds()
{
    const auto ends = CMemoryChannel::makePair();
    CTestLinkProtocol left(ends.first, QuietTuning);
    CTestLinkProtocol right(ends.second, QuietTuning);
    QSignalSpy rightFinished(&right, &CAbstractProtocol::finished);
    left.checkedAfter << CPacketMessageTransitInfoConfirmation::Type << CPacketMessageAttach::Type;
    left.mayWait = left.checkedAfter;
    right.awaited = left.checkedAfter;
    left.start();
    right.start();
    CPacketMessageTransitInfoConfirmation confirmation;
    CPacketMessageAttach part;
    part.part = QByteArray(20000, 'p');
    QList<int> sent;
    for (int i = 0; i < 2 * CBaseProtocol::MaxHeldPackets; ++i) {
        const bool wide = i % 8 == 0;
        wide ? left.write(part) : left.write(confirmation);
        sent << (wide ? CPacketMessageAttach::Type : CPacketMessageTransitInfoConfirmation::Type);
    }
    left.tick();
    for (int i = 0; i < 100 && handedTypes(right).size() < sent.size(); ++i)
        right.tick();
    QCOMPARE(handedTypes(right), sent);
    QCOMPARE(rightFinished.count(), 0);
}

void tst_LinkLayer::silenceEndsWithReasonTwo()
{
    CLink link({ 10, 150, 0, 1 << 20 });
    link.protocol->tick();
    QVERIFY(link.received().isEmpty());
    QTest::qSleep(200);
    link.protocol->tick();
    QCOMPARE(link.received(), hex("00000003 0000 02"));
    QVERIFY(!link.mine->isConnected());
    link.protocol->tick();
    QCOMPARE(link.finished->count(), 1);
}

void tst_LinkLayer::pingsAtHalfThePeersLimit()
{
    CLink link;
    QTest::qSleep(150);
    link.protocol->tick();
    QVERIFY2(link.received().isEmpty(), "no ping before the peer announced its limit");

    link.protocol->setPeerSilentTimeout(200);
    QCOMPARE(link.protocol->pingInterval(), 100);
    link.protocol->tick(); // the last write was long ago
    QCOMPARE(link.received(), hex("00000002 0002"));
    link.protocol->tick();
    QVERIFY(link.received().isEmpty());
    QTest::qSleep(130);
    link.protocol->tick();
    QCOMPARE(link.received(), hex("00000002 0002"));

    link.peer->write(hex("00000002 0002"));
    link.protocol->tick();
    QVERIFY2(link.received().isEmpty(), "a received ping is not answered");
}

void tst_LinkLayer::peerSilentTimeoutIsClamped_data()
{
    QTest::addColumn<int>("announced");
    QTest::addColumn<int>("interval");
    QTest::newRow("negative") << -1 << 0;
    QTest::newRow("most negative") << std::numeric_limits<int>::min() << 0;
    QTest::newRow("none") << 0 << 0;
    QTest::newRow("thirty seconds") << 30000 << 15000;
    QTest::newRow("the largest") << 300000 << 150000;
    QTest::newRow("above the largest") << 300001 << 150000;
    QTest::newRow("most positive") << std::numeric_limits<int>::max() << 150000;
}

void tst_LinkLayer::peerSilentTimeoutIsClamped()
{
    QFETCH(int, announced);
    QFETCH(int, interval);
    CLink link;
    link.protocol->setPeerSilentTimeout(announced);
    QCOMPARE(link.protocol->pingInterval(), interval);
}

void tst_LinkLayer::badInputEndsConnection_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::newRow("link type 5") << hex("00000002 0005");
    QTest::newRow("type 80") << hex("00000002 0050");
    QTest::newRow("type 63") << hex("00000002 003f");
    QTest::newRow("version cut short") << hex("00000004 0040 0000");
    QTest::newRow("byte left after an empty payload") << hex("00000003 0043 00");
    QTest::newRow("byte left after a version") << hex("00000007 0040 00000010 00");
    QTest::newRow("string of odd length") << hex("00000011 004c 00000003 616263 0000000000000000");
    QTest::newRow("list count far beyond the frame") << hex("00000006 0049 7fffffff");
    QTest::newRow("attachment longer than the frame") << hex("00000007 004d 7ffffff0 00");
    QTest::newRow("hash check cut short") << hex("00000006 0001 00000010");
    QTest::newRow("length 0") << hex("00000000 00000002 0043");
    QTest::newRow("length 1") << hex("00000001 00");
    QTest::newRow("negative length") << hex("ffffffff");
    QTest::newRow("length above the cap") << hex("00100001");
    QTest::newRow("largest length") << hex("7fffffff");
}

void tst_LinkLayer::badInputEndsConnection()
{
    QFETCH(QByteArray, input);
    CLink link;
    link.peer->write(input + hex("00000002 0043"));
    link.protocol->tick();
    QVERIFY2(!link.protocol->calls.contains(67), "nothing after bad input is read");
    QVERIFY(!link.protocol->calls.contains(64));
    QCOMPARE(link.protocol->checks.size(), 1); // what came since the last check is not to be trusted
    QCOMPARE(link.finished->count(), 0);
    link.protocol->tick();
    QCOMPARE(link.finished->count(), 1);
    QCOMPARE(link.mine->disconnectCount(), 1);
}

void tst_LinkLayer::receivedDisconnectEndsWithoutAnswer()
{
    CLink link;
    link.peer->write(hex("00000003 0000 02"));
    link.protocol->tick();
    link.protocol->tick();
    QCOMPARE(link.finished->count(), 1);
    QCOMPARE(link.mine->bytesWritten(), qint64(0));
}

void tst_LinkLayer::stopFromAnotherThreadMidFrame()
{
    CLink link;
    link.peer->write(hex("00000006 0040 00"));
    link.protocol->tick();
    std::thread([&link] { link.protocol->stop(); }).join();
    link.peer->write(hex("000010"));
    link.protocol->tick();
    QCOMPARE(link.finished->count(), 1);
    QCOMPARE(link.mine->disconnectCount(), 1);
    QVERIFY(!link.protocol->calls.contains(64));
}

void tst_LinkLayer::lineCutMidFrameEndsWithoutDisconnect()
{
    CLink link;
    link.peer->write(hex("00000006 0040 00"));
    link.peer->disconnectFromAbonent();
    link.protocol->tick();
    QCOMPARE(link.finished->count(), 1);
    QCOMPARE(link.mine->disconnectCount(), 0);
    link.protocol->tick();
    QCOMPARE(link.finished->count(), 1);
}

void tst_LinkLayer::twoEndsExchangeWithHashChecks()
{
    const auto ends = CMemoryChannel::makePair();
    const CBaseProtocol::Tuning tuning{ 10, 0, 4, 1 << 20 };
    CTestLinkProtocol left(ends.first, tuning);
    CTestLinkProtocol right(ends.second, tuning);
    QSignalSpy leftFinished(&left, &CAbstractProtocol::finished);
    QSignalSpy rightFinished(&right, &CAbstractProtocol::finished);
    left.start();
    right.start();
    ends.second->setReadChunk(7); // frames split at odd places
    CPacketMessageAttach part;
    for (int i = 0; i < 20; ++i) {
        part.part = QByteArray(100 + i, char('a' + i));
        left.write(part);
        right.write(part);
        left.tick();
        right.tick();
    }
    for (int i = 0; i < 400; ++i) {
        left.tick();
        right.tick();
    }
    QCOMPARE(left.parts.size(), 20);
    QCOMPARE(right.parts.size(), 20);
    QCOMPARE(right.parts.last(), QByteArray(119, 't'));
    QVERIFY(ends.first->isConnected());
    QCOMPARE(leftFinished.count() + rightFinished.count(), 0);
}

void tst_LinkLayer::timersDriveTwoEndsInTwoThreads()
{
    const auto ends = CMemoryChannel::makePair();
    const CBaseProtocol::Tuning tuning{ 5, 10000, 3, 1 << 20 };
    const int partCount = 10;
    std::atomic<int> received{0};
    // Each end lives and ticks in a thread of its own until its protocol finishes.
    auto run = [&](CMemoryChannel* end, bool sender) {
        return QThread::create([&, end, sender] {
            QEventLoop loop;
            CTestLinkProtocol protocol(end, tuning);
            QObject::connect(&protocol, &CAbstractProtocol::finished, &loop, &QEventLoop::quit);
            protocol.stopAfterParts = sender ? 0 : partCount;
            protocol.start();
            CPacketMessageAttach part;
            part.part = QByteArray(3000, 'p');
            for (int i = 0; sender && i < partCount; ++i)
                protocol.write(part);
            loop.exec();
            if (!sender)
                received = protocol.parts.size();
        });
    };
    std::unique_ptr<QThread> left(run(ends.first, true));
    std::unique_ptr<QThread> right(run(ends.second, false));
    left->start();
    right->start();
    QVERIFY(right->wait(10000));
    QVERIFY2(left->wait(10000), "the cut line ends the other end too");
    QCOMPARE(received.load(), partCount);
}

QTEST_GUILESS_MAIN(tst_LinkLayer)
#include "tst_linklayer.moc"
