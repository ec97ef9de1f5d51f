// A line between two workstations that changes one byte of what A sends at a random
// offset and breaks at a random later point, and now and then a receiver killed after
// the change: whatever the block size and the interval of the hash checks, every
// message B takes in is A's, byte for byte. The seed of the run is printed;
// ORMIX_LINE_FAULTS_SEED=<seed> replays it.
#include "cwireproxy.h"
#include "cworkstation.h"

#include "globalfiles.h"

#include <QRandomGenerator>
#include <QTcpServer>
#include <QtTest>

namespace {

const int RoundsPerSetting = 13;
const int RoundTimeout = 90000;
const int MinSize = 32 * 1024;
const int MaxSize = 512 * 1024;
// What A sends of a message before its first part: the offer, the record and the first
// attachment request fit in it.
const int Greeting = 1024;

bool delivered(const QString& folder)
{
    return E2e::transmitState(folder, Global::filteredName(QStringLiteral("Beta"))) == 1;
}

// A port of 127.0.0.1 that was free a moment ago: a call to it is refused.
quint16 unusedPort()
{
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost) ? server.serverPort() : 0;
}


} // namespace

class tst_LineFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void deliveredMessagesAreIntact_data();
    void deliveredMessagesAreIntact();

private:
    quint32 m_seed = 0;
    QTemporaryDir m_files;
};

void tst_LineFaults::initTestCase()
{
    QVERIFY(m_files.isValid());
    m_seed = E2e::runSeed("ORMIX_LINE_FAULTS_SEED");
    qInfo("seed %u: ORMIX_LINE_FAULTS_SEED=%u replays this run", m_seed, m_seed);
}

void tst_LineFaults::deliveredMessagesAreIntact_data()
{
    QTest::addColumn<int>("blockKb");
    QTest::addColumn<int>("hashCheckCount");
    QTest::newRow("4 KiB blocks, a check after every frame") << 4 << 1;
    QTest::newRow("16 KiB blocks, a check every 8 frames") << 16 << 7;
    QTest::newRow("64 KiB blocks, default checks") << 64 << 32;
    QTest::newRow("256 KiB blocks, only the checks that go with the packets a peer acts on") << 256 << 0;
}

void tst_LineFaults::deliveredMessagesAreIntact()
{
    QFETCH(int, blockKb);
    QFETCH(int, hashCheckCount);
    QRandomGenerator random(m_seed ^ quint32(blockKb * 7919 + hashCheckCount));
    CWorkstation a("Alpha");
    CWorkstation b("Beta");
    QCOMPARE(a.install(), QString());
    QCOMPARE(b.install(), QString());
    CWireProxy toB(b.linkPort());
    QVERIFY(toB.port());
    const QVariantMap settings = { { "blockSizeKb", blockKb },
                                   { "Details/transportProtocolHashCheckCount", hashCheckCount },
                                   { "Details/transportProtocolInterval", 1 },
                                   { "Details/transportProtocolSilentTimeout", 3 },
                                   { "Details/transportProtocolAnswerTimeout", 5 },
                                   { "Details/transportProtocolNewMessagesCheckInterval", 50 } };
    // Only A calls, so every connection crosses the faulty line.
    QCOMPARE(a.configure({ { "Beta", toB.port(), QString() } }, settings), QString());
    QCOMPARE(b.configure({ { "Alpha", unusedPort(), QString() } }, settings), QString());
    QVERIFY(b.start() && a.start());
    // A line break or a failed check costs up to two frames between checks again.
    const qint64 span = 2 * qint64(hashCheckCount + 1) * blockKb * 1024;

    for (int round = 0; round < RoundsPerSetting; ++round) {
        const int size = int(random.bounded(MinSize, MaxSize));
        const QString file = m_files.filePath(QStringLiteral("%1-%2-%3.bin").arg(blockKb).arg(hashCheckCount).arg(round));
        QVERIFY(E2e::writeFile(file, size, random.generate()));
        const bool kill = round % 4 == 3;
        const qint64 flip = toB.bytesForward() + Greeting + random.bounded(size - Greeting);
        const qint64 cut = flip + 1 + qint64(random.bounded(quint32(qMin<qint64>(span, 4 << 20))));
        const QString faults = QStringLiteral("round %1: %2 bytes, byte %3 changed, %4")
                                   .arg(round)
                                   .arg(size)
                                   .arg(flip)
                                   .arg(kill ? QStringLiteral("receiver killed after it") : QStringLiteral("line cut at %1").arg(cut));
        toB.corruptForwardByte(flip);
        if (!kill)
            toB.cutForwardAt(cut);
        const QString id = a.send({ "Beta" }, { file });
        const QString output = a.findMessage("output", id);
        QVERIFY2(!output.isEmpty(), qPrintable(faults));
        if (kill && E2e::waitFor([&]() { return toB.bytesForward() > flip || delivered(output); }, RoundTimeout, 5)) {
            // A is stopped too, so that its next call finds B listening.
            b.kill();
            QVERIFY(a.stop());
            QVERIFY(b.start() && a.start());
        }
        QVERIFY2(E2e::waitFor([&]() { return delivered(output); }, RoundTimeout),
                 qPrintable(faults + "\n" + b.workLogText().right(3000)));
        toB.cutForwardAt(-1);
        const QString input = b.findMessage("input", id);
        QVERIFY2(!input.isEmpty(), qPrintable(faults));
        QVERIFY2(E2e::sha256(input + "/files/" + QFileInfo(file).fileName()) == E2e::sha256(file), qPrintable(faults));
    }
}

QTEST_GUILESS_MAIN(tst_LineFaults)
#include "tst_linefaults.moc"
