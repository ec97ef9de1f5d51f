// Guards the serial packet link: every byte arrives once and in order over a cable that
// loses, duplicates, reorders and corrupts frames, across the wrap of the numbers past
// 255; the sender never runs ahead of the receiver's window (a packet beyond it would
// be confirmed but dropped, and the stream would stall with a hole); confirmations,
// flow control, the dedicated line's Disconnect frame and the modem hang-up.
#include "cdedicatedchannel.h"
#include "clinkfixture.h"
#include "cmemoryserialline.h"
#include "cmodememulator.h"
#include "csimlinedevice.h"
#include "ctestinstallation.h"

#include <QRandomGenerator>
#include <QTest>

#include <thread>

namespace {

const int ResendInterval = 400;
const int ConfirmationInterval = 200;

using Filter = CNullModem::FrameFilter;
using Frames = QList<QByteArray>;

QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& byte : bytes)
        byte = char(generator.bounded(256));
    return bytes;
}

QByteArray frame(quint8 type, quint8 number, const QByteArray& data = QByteArray())
{
    CComPacket packet;
    packet.type = type;
    packet.number = number;
    packet.data = data;
    packet.makePacket();
    return packet.frame;
}

bool isData(CNullModem::Side from, const QByteArray& frame)
{
    return from == CNullModem::A && quint8(frame[1]) == CComPacket::Data;
}

quint8 numberOf(const QByteArray& frame)
{
    return quint8(frame[2]);
}

// Applies change to the first copy of each Data frame from A that pick chooses; resends
// pass unchanged.
Filter firstTimeOnly(std::function<bool(quint8)> pick, std::function<Frames(const QByteArray&)> change)
{
    auto seen = std::make_shared<QSet<int>>();
    auto held = std::make_shared<QByteArray>();
    return [=](CNullModem::Side from, const QByteArray& f) -> Frames {
        if (!isData(from, f))
            return { f };
        const int number = numberOf(f);
        if (!pick(quint8(number)) || seen->contains(number))
            return { f };
        seen->insert(number);
        return change(f);
    };
}

// Holds the first copy of a picked frame back until the next frame from A passes.
Filter reordering(std::function<bool(quint8)> pick)
{
    auto seen = std::make_shared<QSet<int>>();
    auto held = std::make_shared<Frames>();
    return [=](CNullModem::Side from, const QByteArray& f) -> Frames {
        if (!isData(from, f))
            return { f };
        const int number = numberOf(f);
        if (pick(quint8(number)) && !seen->contains(number)) {
            seen->insert(number);
            held->append(f);
            return {};
        }
        Frames out { f };
        out += *held;
        held->clear();
        return out;
    };
}

// A modem link whose confirmation interval is a minute: what it confirms sooner, it
// confirms for the count of numbers waiting.
class CPatientComChannel : public CComChannel
{
public:
    CPatientComChannel(CSerialLine* line, CAbstractChannelsState* channelsState)
        : CComChannel(2, patientTunables(), QStringLiteral("CComChannel"), line, channelsState, 1)
    {
    }

private:
    static Tunables patientTunables()
    {
        Tunables tunables = readTunables(QStringLiteral("linkSerial"));
        tunables.confirmationInterval = 60000;
        return tunables;
    }
};

// The peer of one link, played by the test through the far end of a simulated line.
struct ScriptedPeer
{
    bool start(bool patient = false)
    {
        if (!dir.isValid() || !device.open())
            return false;
        device.lineSignals().setInput(QSerialPort::DataCarrierDetectSignal, true);
        line = openSimLine(device.lineName());
        if (!line)
            return false;
        if (patient)
            channel.reset(new CPatientComChannel(line.get(), &state));
        else
            channel.reset(new CComChannel(line.get(), &state, 1));
        return true;
    }

    // The frames the link wrote so far.
    QList<CComPacket> heard()
    {
        QElapsedTimer timer;
        timer.start();
        do {
            bytes.append(device.readAvailable());
            QTest::qSleep(2);
        } while (timer.elapsed() < 30);
        QList<CComPacket> packets;
        CComPacket packet;
        while (packet.parse(bytes))
            packets.append(packet);
        return packets;
    }

    QTemporaryDir dir;
    CSimLineDevice device { dir.filePath(QStringLiteral("peer")) };
    std::unique_ptr<CSerialLine> line;
    CCountingChannelsState state;
    std::unique_ptr<CComChannel> channel;
    QByteArray bytes;
};

QByteArray confirmationOf(std::initializer_list<int> numbers)
{
    QByteArray data;
    for (int number : numbers)
        data.append(char(number));
    return data;
}

} // namespace

Q_DECLARE_METATYPE(CNullModem::FrameFilter)

class tst_ComLink : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void transferSurvivesLossReorderingAndBitErrors_data();
    void transferSurvivesLossReorderingAndBitErrors();
    void senderStaysInsideTheReceiversWindow();
    void freeWriteSpace_data();
    void freeWriteSpace();
    void writeCutsPackets();
    void reorderedPacketsAreDeliveredInOrder();
    void unreadInputHoldsThePeerBack();
    void heldInputIsReadWithoutWaiting_data();
    void heldInputIsReadWithoutWaiting();
    void confirmationsAscendAndComeEarlyWhenMany();
    void confirmationPassesAFullOutput();
    void dedicatedLineDisconnects();
    void modemHangUp_data();
    void modemHangUp();
    void modemHangUpWaitsOutTheGuardTimes();
    void hangUpSendsWhatIsQueued_data();
    void hangUpSendsWhatIsQueued();

private:
    std::unique_ptr<CTestInstallation> m_installation;
};

void tst_ComLink::initTestCase()
{
    m_installation.reset(new CTestInstallation);
    for (const QString& prefix : { QStringLiteral("Details/linkSerial"), QStringLiteral("Details/linkLeased") }) {
        m_installation->writeSetting(prefix + QStringLiteral("ResendInterval"), ResendInterval);
        m_installation->writeSetting(prefix + QStringLiteral("ConfirmationInterval"), ConfirmationInterval);
    }
    m_installation->writeSetting(QStringLiteral("Details/linkSerialResetTimeout"), 1100);
}

void tst_ComLink::init()
{
    CComChannel::setBlockSize(1024);
    CDedicatedChannel::setBlockSize(1024);
}

void tst_ComLink::transferSurvivesLossReorderingAndBitErrors_data()
{
    QTest::addColumn<int>("blockSize");
    QTest::addColumn<int>("size");
    QTest::addColumn<Filter>("filter");
    QTest::addColumn<double>("errorRate");

    const auto drop = [](const QByteArray&) { return Frames(); };
    const auto twice = [](const QByteArray& f) { return Frames { f, f }; };
    QTest::newRow("clean line") << 1024 << 60000 << Filter() << 0.0;
    QTest::newRow("every fifth frame lost once")
        << 1024 << 30000 << firstTimeOnly([](quint8 n) { return n % 5 == 0; }, drop) << 0.0;
    QTest::newRow("every third frame twice")
        << 1024 << 30000 << firstTimeOnly([](quint8 n) { return n % 3 == 0; }, twice) << 0.0;
    QTest::newRow("frames reordered") << 1024 << 30000 << reordering([](quint8 n) { return n % 4 == 1; }) << 0.0;
    auto confirmations = std::make_shared<int>(0);
    QTest::newRow("every second confirmation lost")
        << 1024 << 60000
        << Filter([confirmations](CNullModem::Side from, const QByteArray& f) -> Frames {
               if (from == CNullModem::B && quint8(f[1]) == CComPacket::Confirmation && ++*confirmations % 2 == 0)
                   return {};
               return { f };
           })
        << 0.0;
    QTest::newRow("bits flipped on the line") << 1024 << 30000 << Filter() << 2e-5;
    QTest::newRow("past 255 with losses")
        << 64 << 20000 << firstTimeOnly([](quint8 n) { return n % 7 == 3; }, drop) << 0.0;
}

void tst_ComLink::transferSurvivesLossReorderingAndBitErrors()
{
    QFETCH(int, blockSize);
    QFETCH(int, size);
    QFETCH(Filter, filter);
    QFETCH(double, errorRate);
    CComChannel::setBlockSize(blockSize);
    CLinkPair<CComChannel> pair;
    pair.cable.setFrameFilter(filter);
    pair.cable.setBitErrorRate(errorRate);
    QVERIFY(pair.start());
    QVERIFY(pair.a->isConnected() && pair.b->isConnected());

    const QByteArray data = randomBytes(size, quint32(size + blockSize));
    QByteArray received;
    const bool complete = pair.transfer(data, 20000, &received);
    QCOMPARE(received.size(), data.size());
    QVERIFY(complete);
    QVERIFY(received == data);
    QCOMPARE(pair.stateB.in.load(), qint64(size));
    QTRY_COMPARE_WITH_TIMEOUT((pair.b->read(0), pair.a->read(0), pair.stateA.out.load()), qint64(size), 5000);
}

void tst_ComLink::senderStaysInsideTheReceiversWindow()
{
    // Packet 1 is lost again and again while the rest get through and are confirmed: the
    // sender must stop before its numbers leave the window that starts at 1.
    CComChannel::setBlockSize(64);
    CLinkPair<CComChannel> pair;
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    auto highest = std::make_shared<std::atomic<int>>(0);
    pair.cable.setFrameFilter([clock, highest](CNullModem::Side from, const QByteArray& f) -> Frames {
        if (!isData(from, f))
            return { f };
        const int number = numberOf(f);
        if (clock->elapsed() >= 2500)
            return { f };
        if (number > highest->load())
            highest->store(number);
        return number == 1 ? Frames() : Frames { f };
    });
    QVERIFY(pair.start());
    const QByteArray data = randomBytes(12000, 7);
    QByteArray received;
    pair.transfer(data, 8000, &received);
    QCOMPARE(received.size(), data.size());
    QVERIFY(received == data);
    QVERIFY2(highest->load() <= 120, qPrintable(QString::number(highest->load())));
}

void tst_ComLink::freeWriteSpace_data()
{
    QTest::addColumn<int>("blockSize");
    QTest::addColumn<int>("written");
    QTest::addColumn<QByteArray>("confirmed");
    QTest::addColumn<int>("expected");

    QByteArray allButFirst;
    for (int n = 2; n <= 116; ++n)
        allButFirst.append(char(n));
    QTest::newRow("empty queue") << 1024 << 0 << QByteArray() << 1024;
    QTest::newRow("10240 queued bytes") << 1024 << 10240 << QByteArray() << 1024;
    QTest::newRow("10241 queued bytes") << 1024 << 10241 << QByteArray() << 0;
    QTest::newRow("110 packets") << 32 << 110 * 22 << QByteArray() << 0; // the window holds them, not the count
    QTest::newRow("111 packets") << 32 << 111 * 22 << QByteArray() << 0;
    QTest::newRow("a few packets of small blocks") << 32 << 10 * 22 << QByteArray() << 32;
    // Packets 2..116 confirmed, 1 not: the next write of 3 packets ends at 119 ahead.
    QTest::newRow("oldest 116 behind") << 1024 << 116 * 1014 << allButFirst << 1024;
    QTest::newRow("oldest 117 behind") << 1024 << 116 * 1014 + 1 << allButFirst << 0;
}

void tst_ComLink::freeWriteSpace()
{
    QFETCH(int, blockSize);
    QFETCH(int, written);
    QFETCH(QByteArray, confirmed);
    QFETCH(int, expected);
    CComChannel::setBlockSize(blockSize);
    ScriptedPeer peer;
    QVERIFY(peer.start());
    peer.channel->write(QByteArray(written, 'x'));
    if (!confirmed.isEmpty()) {
        peer.device.write(frame(CComPacket::Confirmation, 0, confirmed));
        peer.channel->read(0);
    }
    QCOMPARE(peer.channel->freeWriteSpace(), expected);
}

void tst_ComLink::writeCutsPackets()
{
    ScriptedPeer peer;
    QVERIFY(peer.start());
    // Nothing confirms them: a slow machine hears resends of a packet too, which
    // are passed over.
    QList<int> sizes;
    QList<int> numbers;
    int heardBefore = 0;
    const auto hearNew = [&](int count) {
        sizes.clear();
        numbers.clear();
        QElapsedTimer timer;
        timer.start();
        while (sizes.size() < count && timer.elapsed() < 10000) {
            peer.channel->read(0);
            for (const CComPacket& packet : peer.heard()) {
                if (numbers.contains(packet.number) || packet.number <= heardBefore)
                    continue;
                sizes.append(packet.data.size());
                numbers.append(packet.number);
            }
        }
        heardBefore = numbers.isEmpty() ? heardBefore : numbers.last();
    };
    peer.channel->write(QByteArray());
    peer.channel->write(randomBytes(2500, 1));
    hearNew(3);
    QCOMPARE(sizes, (QList<int> { 1014, 1014, 472 }));
    QCOMPARE(numbers, (QList<int> { 1, 2, 3 }));

    // Writes between two steps fill the packet that is not on the line yet.
    peer.channel->write(randomBytes(300, 2));
    peer.channel->write(randomBytes(1000, 3));
    hearNew(2);
    QCOMPARE(sizes, (QList<int> { 1014, 286 }));
    QCOMPARE(numbers, (QList<int> { 4, 5 }));
}

void tst_ComLink::reorderedPacketsAreDeliveredInOrder()
{
    ScriptedPeer peer;
    QVERIFY(peer.start());
    peer.device.write(frame(CComPacket::Data, 1, "a") + frame(CComPacket::Data, 3, "c") + frame(CComPacket::Data, 4, "d")
                      + frame(CComPacket::Data, 5, "e") + frame(CComPacket::Data, 3, "c"));
    QByteArray received;
    for (int i = 0; i < 3; ++i)
        received += peer.channel->read(100);
    QCOMPARE(received, QByteArray("a"));
    peer.device.write(frame(CComPacket::Data, 2, "b") + frame(CComPacket::Data, 1, "a"));
    // read hands out at most maxBytes and keeps the rest.
    received += peer.channel->read(2);
    QCOMPARE(received, QByteArray("abc"));
    received += peer.channel->read(100);
    QCOMPARE(received, QByteArray("abcde"));
    QCOMPARE(peer.state.in.load(), qint64(5));

    QTest::qWait(ConfirmationInterval + 50);
    peer.channel->read(0);
    QSet<int> confirmed;
    for (const CComPacket& packet : peer.heard()) {
        QCOMPARE(int(packet.type), int(CComPacket::Confirmation));
        for (char number : packet.data)
            confirmed.insert(quint8(number));
    }
    QCOMPARE(confirmed, (QSet<int> { 1, 2, 3, 4, 5 }));
}

// A protocol that reads nothing (its frame waits for room) leaves at most 256 KiB in
// the channel: Data packets beyond are neither kept nor confirmed, so the peer sends
// them again, and once the protocol reads they are taken.
void tst_ComLink::unreadInputHoldsThePeerBack()
{
    ScriptedPeer peer;
    QVERIFY(peer.start());
    const QByteArray block(CComPacket::MaxDataSize, 'h');
    const int held = (256 * 1024 + block.size() - 1) / block.size();
    QByteArray frames;
    for (int number = 1; number <= held + 2; ++number)
        frames += frame(CComPacket::Data, quint8(number), block);
    QElapsedTimer timer;
    timer.start();
    for (int written = 0; written < frames.size() && !timer.hasExpired(10000);) {
        written += int(qMax<qint64>(0, peer.device.write(frames.mid(written))));
        peer.channel->read(0);
    }
    QTest::qWait(ConfirmationInterval + 50);
    peer.channel->read(0);
    QSet<int> confirmed;
    for (const CComPacket& packet : peer.heard()) {
        for (char number : packet.data)
            confirmed.insert(quint8(number));
    }
    QCOMPARE(confirmed.size(), held);
    QVERIFY(!confirmed.contains(held + 1));

    QCOMPARE(peer.channel->read(1 << 20).size(), held * block.size());
    const QByteArray again = frame(CComPacket::Data, quint8(held + 1), block);
    QByteArray received;
    timer.restart();
    for (int written = 0; received.size() < block.size() && !timer.hasExpired(10000);) {
        if (written < again.size())
            written += int(qMax<qint64>(0, peer.device.write(again.mid(written))));
        received += peer.channel->read(1 << 20);
    }
    QCOMPARE(received, block);
}

// The transport reads a frame's length and then its body, and then looks for the next
// frame: what the line brought already answers each of those reads, and a wait for more
// input would hold every frame back by the wait.
void tst_ComLink::heldInputIsReadWithoutWaiting_data()
{
    QTest::addColumn<bool>("dedicated");
    QTest::newRow("modem line") << false;
    QTest::newRow("dedicated line") << true;
}

void tst_ComLink::heldInputIsReadWithoutWaiting()
{
    QFETCH(bool, dedicated);
    CMemorySerialLine line;
    CCountingChannelsState state;
    std::unique_ptr<CComChannel> channel(dedicated ? new CDedicatedChannel(&line, &state, 1)
                                                   : new CComChannel(&line, &state, 1));
    const QList<QByteArray> bodies { QByteArray(40, 'a'), QByteArray(700, 'b'), QByteArray(12, 'c') };
    QByteArray stream;
    for (const QByteArray& body : bodies)
        stream += QByteArray(4, char(body.size())) + body;
    line.incoming = frame(CComPacket::Data, 1, stream.left(300)) + frame(CComPacket::Data, 2, stream.mid(300));

    // Nothing was held before the first read: it may wait.
    QByteArray length = channel->read(4);
    const int waitsForTheFirst = line.waits;
    for (int i = 0; i < bodies.size(); ++i) {
        if (i > 0)
            length = channel->read(4);
        QCOMPARE(length, QByteArray(4, char(bodies.at(i).size())));
        QCOMPARE(channel->read(bodies.at(i).size()), bodies.at(i));
    }
    QCOMPARE(line.waits, waitsForTheFirst);
    QVERIFY(channel->read(4).isEmpty());
}

void tst_ComLink::confirmationsAscendAndComeEarlyWhenMany()
{
    ScriptedPeer peer;
    QVERIFY(peer.start());
    // Numbers around the wrap, most of them outside the window of 1: all are confirmed,
    // in plain ascending order.
    QByteArray wrapped;
    for (int number : { 250, 251, 252, 253, 254, 255, 0, 1, 2, 3, 4, 5 })
        wrapped += frame(CComPacket::Data, quint8(number), "x");
    peer.device.write(wrapped);
    QTest::qWait(ConfirmationInterval + 50);
    peer.channel->read(100);
    QList<CComPacket> heard = peer.heard();
    QCOMPARE(heard.size(), 1);
    QCOMPARE(heard.first().data.toHex(), confirmationOf({ 0, 1, 2, 3, 4, 5, 250, 251, 252, 253, 254, 255 }).toHex());

    // More than 60 numbers waiting go out at once, long before the interval.
    ScriptedPeer patient;
    QVERIFY(patient.start(true));
    QByteArray many;
    for (int number = 1; number <= 61; ++number)
        many += frame(CComPacket::Data, quint8(number), "y");
    patient.device.write(many);
    QByteArray delivered;
    QElapsedTimer timer;
    timer.start();
    while (delivered.size() < 61 && timer.elapsed() < 5000)
        delivered += patient.channel->read(1000);
    QCOMPARE(delivered, QByteArray(61, 'y'));
    heard = patient.heard();
    for (int i = 0; heard.isEmpty() && i < 100; ++i) {
        patient.channel->read(0);
        heard = patient.heard();
    }
    QCOMPARE(heard.size(), 1);
    QCOMPARE(heard.first().data.size(), 61);
}

void tst_ComLink::confirmationPassesAFullOutput()
{
    ScriptedPeer peer;
    QVERIFY(peer.start());
    // The far end takes nothing: the first Data frame fills the output, the rest wait.
    peer.channel->write(QByteArray(3000, 'z'));
    peer.channel->read(0);
    peer.device.write(frame(CComPacket::Data, 1, "q"));
    QTest::qWait(ConfirmationInterval + 50);
    QCOMPARE(peer.channel->read(10), QByteArray("q"));
    QVERIFY(peer.line->bytesToWrite() > 1024);
    int data = 0;
    int confirmations = 0;
    for (const CComPacket& packet : peer.heard())
        ++(packet.type == CComPacket::Data ? data : confirmations);
    QCOMPARE(data, 1);
    QCOMPARE(confirmations, 1);
}

void tst_ComLink::dedicatedLineDisconnects()
{
    CLinkPair<CDedicatedChannel> pair;
    QVERIFY(pair.start());
    QCOMPARE(pair.a->channelType(), 3);
    QByteArray received;
    QVERIFY(pair.transfer("hello", 3000, &received));
    QVERIFY(pair.b->isConnected());
    pair.a->disconnectFromAbonent();
    QVERIFY(!pair.a->isConnected());
    QTRY_VERIFY_WITH_TIMEOUT((pair.b->read(10), !pair.b->isConnected()), 2000);

    ScriptedPeer peer;
    QVERIFY(peer.start());
    CDedicatedChannel channel(peer.line.get(), &peer.state, 1);
    channel.disconnectFromAbonent();
    QElapsedTimer timer;
    timer.start();
    QByteArray bytes;
    while (bytes.size() < 7 && timer.elapsed() < 10000)
        bytes += peer.device.readAvailable();
    QCOMPARE(bytes.toHex(), QByteArray("7c02000000c96a"));
}

void tst_ComLink::modemHangUp_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("hungUp");
    QTest::newRow("OK twice") << QByteArray("\r\nOK\r\n") << true;
    QTest::newRow("lower case, no carriage return") << QByteArray("ok\n") << true;
    QTest::newRow("modem silent") << QByteArray() << false;
}

void tst_ComLink::modemHangUp()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, hungUp);
    ScriptedPeer peer;
    QVERIFY(peer.start());
    std::atomic<bool> stop { false };
    QByteArray heard;
    std::thread modem([&] {
        int commands = 0;
        while (!stop) {
            heard += peer.device.readAvailable();
            const int seen = heard.count("+++") + heard.count("ATH\r\n");
            if (seen > commands) {
                commands = seen;
                peer.device.write(reply);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    peer.channel->disconnectFromAbonent();
    QTest::qSleep(100);
    stop = true;
    modem.join();
    QCOMPARE(peer.channel->isConnected(), !hungUp);
    QVERIFY(heard.startsWith("+++"));
    QVERIFY(heard.contains("ATH\r\n"));
    if (!hungUp)
        QVERIFY(m_installation->logText().contains(QStringLiteral("Не удалось разорвать соединение вовремя")));
}

// A modem takes "+++" only after a guard time of silence and answers it only after
// another one: the hang-up waits out both, and the far end loses the call too.
void tst_ComLink::modemHangUpWaitsOutTheGuardTimes()
{
    CModemEmulator modems(m_installation->root());
    modems.addModem(QStringLiteral("101"));
    modems.addModem(QStringLiteral("102"));
    modems.setRingInterval(100);
    modems.setGuardTime(500);
    QVERIFY(modems.start());
    const std::unique_ptr<CSerialLine> caller = openSimLine(modems.lineName(0));
    const std::unique_ptr<CSerialLine> callee = openSimLine(modems.lineName(1));
    QVERIFY(caller && callee);
    callee->write("ATS0=1\r");
    QTRY_VERIFY(modems.commands(1).contains(QStringLiteral("ATS0=1")));
    caller->write("ATD102\r");
    QTRY_VERIFY_WITH_TIMEOUT(modems.isOnline(0) && modems.isOnline(1), 5000);
    CCountingChannelsState state;
    CComChannel channel(caller.get(), &state, 1);
    QTRY_VERIFY(channel.isConnected()); // the carrier follows the CONNECT
    channel.disconnectFromAbonent();
    QVERIFY(!channel.isConnected());
    QVERIFY(!modems.isOnline(0));
    QVERIFY(modems.commands(0).contains(QStringLiteral("ATH")));
    QTRY_VERIFY(!modems.isOnline(1));
}

// What the peer receives when the link is dropped right after a write: the write is
// still queued, and may be the confirmation that ends a transfer.
template <typename Channel>
static void checkHangUpSendsWhatIsQueued()
{
    CLinkPair<Channel> pair;
    QVERIFY(pair.start());
    QByteArray data;
    for (int i = 0; i < 3000; ++i)
        data.append(char(i * 7));
    pair.a->write(data);
    std::atomic<bool> stop { false };
    std::atomic<int> delivered { 0 };
    QByteArray received;
    QThread* const home = QThread::currentThread();
    std::unique_ptr<QThread> receiver(QThread::create([&] {
        while (!stop) {
            received.append(pair.b->read(1 << 20));
            delivered = received.size();
        }
        pair.lineB->moveToThread(home);
    }));
    pair.lineB->moveToThread(receiver.get());
    receiver->start();
    pair.a->disconnectFromAbonent();
    QTRY_COMPARE_WITH_TIMEOUT(delivered.load(), data.size(), 5000);
    stop = true;
    receiver->wait();
    QCOMPARE(received, data);
}

void tst_ComLink::hangUpSendsWhatIsQueued_data()
{
    QTest::addColumn<bool>("modem");
    QTest::newRow("dedicated line, before the Disconnect frame") << false;
    QTest::newRow("modem, before +++") << true;
}

void tst_ComLink::hangUpSendsWhatIsQueued()
{
    QFETCH(bool, modem);
    if (modem)
        checkHangUpSendsWhatIsQueued<CComChannel>();
    else
        checkHangUpSendsWhatIsQueued<CDedicatedChannel>();
}

QTEST_GUILESS_MAIN(tst_ComLink)
#include "tst_comlink.moc"
