// What peers send cannot take a daemon's memory: the frames being received from all
// connections share one budget, so 64 known abonents that each begin a frame of 16 MiB
// leave B far below 150 MB, and a record is checked for its size and its count of
// attachments before anything is built from it, so eight records of 3 MB that list
// 1,200,000 attachments each, sent at once, are refused while B stays as small. Nor do
// such frames keep another abonent out: its call gets a place and its attachment does
// not wait for them.
#include "cconnectionflood.h"
#include "chostileabonents.h"
#include "cworkstation.h"
#include "undersanitizer.h"

#include <QtTest>

namespace {

// 64 connections each introduce themselves to a daemon that may share a loaded machine.
const int Timeout = 60000;
const qint64 MaxResidentKb = 150 * 1000;

// B's peak resident set, logged, within the bound. Under AddressSanitizer the quarantine
// keeps every freed buffer and shadow memory comes on top: the peak says nothing of the
// budget there, and only B's survival and the refusals are checked.
bool peakWithinBound(const CWorkstation& b)
{
    const qint64 peak = E2e::peakRssKb(b.pid());
    qInfo("Beta's peak resident set: %lld KiB", peak);
    return UnderAddressSanitizer || peak < MaxResidentKb;
}

// Beta, which knows count hostile abonents.
bool startBeta(CWorkstation& b, int count)
{
    return b.install().isEmpty()
        && b.configure(CHostileAbonents::abonents(count), { { "Details/transportProtocolHashCheckCount", 0 } }).isEmpty()
        && b.start();
}

} // namespace

class tst_PeerMemory : public QObject
{
    Q_OBJECT

private slots:
    void framesOfAllConnectionsShareOneBudget();
    void hugeRecordsAreRefusedBeforeTheyAreBuilt();
    void abonentGetsInWhileLongFramesHoldEveryPlace();
};

// 64 known abonents, each from its own address, introduce themselves one after another
// and begin a frame of 16 MiB, sending as fast as B reads, for ten seconds.
void tst_PeerMemory::framesOfAllConnectionsShareOneBudget()
{
    const int abonents = 64;
    CWorkstation b("Beta");
    QVERIFY(startBeta(b, abonents));
    {
        const std::unique_ptr<CConnectionFlood> frames = CHostileAbonents::beginFrames(b.linkPort(), abonents, 16 << 20);
        QVERIFY(E2e::waitFor([&] { return frames->opened() >= abonents; }, Timeout));
        E2e::waitFor([] { return false; }, 10000);
    }
    QVERIFY(b.isRunning());
    QVERIFY(peakWithinBound(b));
}

// Eight known abonents at once each offer a message and send its record: 3 MB that list
// 1,200,000 attachments. Each is refused with an error packet and nothing is kept.
void tst_PeerMemory::hugeRecordsAreRefusedBeforeTheyAreBuilt()
{
    const int abonents = 8;
    CWorkstation b("Beta");
    QVERIFY(startBeta(b, abonents));
    CHostileAbonents records(b.linkPort(), abonents);
    QVERIFY(records.round());
    QCOMPARE(records.refused(), abonents);
    QVERIFY(b.isRunning());
    QVERIFY(peakWithinBound(b));
    QCOMPARE(b.messageFolders("incomplete"), QStringList());
    // B's work log keeps 64 kinds of line of its sources in full, and its calls at the
    // start and the eight connections fill them: which abonents' refusals come in full,
    // and which are only counted, depends on the order the connections are served in.
    QVERIFY(b.workLogText().contains(QRegularExpression("Сообщение с id 'huge-\\d+' от абонента 'Peer\\d+' не принято")));
}

// 64 known abonents, as many as B has places, each begin a frame of 16 MiB whose last
// byte never comes, and B's silence limit outlasts the test: their frames hold the
// budget or wait for it, and their connections every place. Alpha, which holds none,
// takes the place of the frame that began last to wait, and its attachment goes as one
// part longer than a short frame: it waits for no long frame, and the message arrives.
void tst_PeerMemory::abonentGetsInWhileLongFramesHoldEveryPlace()
{
    const int abonents = 64;
    CWorkstation a("Alpha");
    CWorkstation b("Beta");
    QCOMPARE(a.install(), QString());
    QCOMPARE(b.install(), QString());
    QCOMPARE(a.configure({ b.asPeer() }), QString());
    QCOMPARE(b.configure(QList<CWorkstation::Peer>{ a.asPeer() } + CHostileAbonents::abonents(abonents),
                         { { "Details/transportProtocolSilentTimeout", 300 } }),
             QString());
    QVERIFY(b.start());
    QVERIFY(a.start());
    QTemporaryDir files;
    const QString file = files.filePath("report.bin");
    QVERIFY(E2e::writeFile(file, 200 * 1024));
    // A connection holds its place as long as its thread runs; B's first calls to the
    // abonents end first. Only the connections' own threads count: a pool's idle thread
    // may end meanwhile.
    const QByteArray connectionThread("CIpThread");
    QVERIFY(E2e::waitFor([&] { return E2e::threadCount(b.pid(), connectionThread) == 0; }, 60000));
    const std::unique_ptr<CConnectionFlood> frames = CHostileAbonents::beginFrames(b.linkPort(), abonents, 16 << 20);
    QVERIFY(E2e::waitFor([&] { return E2e::threadCount(b.pid(), connectionThread) >= abonents; }, 60000));
    const QString id = a.send({ "Beta" }, { file });
    QVERIFY(!id.isEmpty());
    const bool arrived = E2e::waitFor([&] { return !b.findMessage("input", id).isEmpty(); }, 60000);
    QVERIFY2(arrived, qPrintable(b.workLogText().right(3000)));
    QVERIFY(b.workLogText().contains(QStringLiteral("разорвано, чтобы принять вызов с адреса 127.0.0.1")));
}

QTEST_GUILESS_MAIN(tst_PeerMemory)
#include "tst_peermemory.moc"
