// What peers send cannot take a daemon's memory: the frames being received from all
// connections share one budget, so 64 known abonents that each begin a frame of 16 MiB
// leave B far below 150 MB, and a record is checked for its size and its count of
// attachments before anything is built from it, so eight records of 3 MB that list
// 1,200,000 attachments each, sent at once, are refused while B stays as small.
#include "cconnectionflood.h"
#include "clyingpeer.h"
#include "cworkstation.h"

#include "cpacketmessage.h"

#include <QtTest>

namespace {

const int Timeout = CLyingPeer::Timeout;
const qint64 MaxResidentKb = 150 * 1000;

// The address of known abonent number i: 127.0.4.(i + 1).
QHostAddress abonentAddress(int i)
{
    return QHostAddress(quint32(0x7f000401 + i));
}

QString abonentName(int i)
{
    return QStringLiteral("Peer%1").arg(i, 2, 10, QLatin1Char('0'));
}

// Beta, which knows count abonents, each at its own address.
bool startBeta(CWorkstation& b, int count)
{
    QList<CWorkstation::Peer> peers;
    for (int i = 0; i < count; ++i)
        peers.append({ abonentName(i), freePort(), QString(), QByteArray(), abonentAddress(i).toString() });
    return b.install().isEmpty() && b.configure(peers, { { "Details/transportProtocolHashCheckCount", 0 } }).isEmpty()
        && b.start();
}

} // namespace

class tst_PeerMemory : public QObject
{
    Q_OBJECT

private slots:
    void framesOfAllConnectionsShareOneBudget();
    void hugeRecordsAreRefusedBeforeTheyAreBuilt();
};

// 64 known abonents, each from its own address, introduce themselves one after another
// and begin a frame of 16 MiB, sending as fast as B reads, for ten seconds.
void tst_PeerMemory::framesOfAllConnectionsShareOneBudget()
{
    const int abonents = 64;
    const int frame = 16 << 20;
    CWorkstation b("Beta");
    QVERIFY(startBeta(b, abonents));
    QList<QHostAddress> sources;
    for (int i = 0; i < abonents; ++i)
        sources.append(abonentAddress(i));
    const CConnectionFlood::Opening opening = [](qint64 n) {
        return CLyingPeer::versionFrame() + CLyingPeer::cardFrame(abonentName(int(n % abonents)))
            + CLyingPeer::frameHead(CPacketMessage::Type, frame);
    };
    // Slowly enough that each has introduced itself before the next comes.
    const int rate = 20;
    {
        // The frame's last byte never comes.
        CConnectionFlood frames({ b.linkPort(), sources, opening, frame - 3, abonents, rate, false });
        QVERIFY(E2e::waitFor([&] { return frames.opened() >= abonents; }, Timeout));
        E2e::waitFor([] { return false; }, 10000);
        QCOMPARE(frames.opened(), qint64(abonents));
    }
    const qint64 peak = E2e::peakRssKb(b.pid());
    qInfo("Beta's peak resident set: %lld KiB", peak);
    QVERIFY(b.isRunning());
    QVERIFY2(peak < MaxResidentKb, qPrintable(QString::number(peak)));
}

// Eight known abonents at once each offer a message and send its record: 3 MB that list
// 1,200,000 attachments. Each is refused with an error packet and nothing is kept.
void tst_PeerMemory::hugeRecordsAreRefusedBeforeTheyAreBuilt()
{
    const int abonents = 8;
    CWorkstation b("Beta");
    QVERIFY(startBeta(b, abonents));
    std::vector<std::unique_ptr<CLyingPeer>> peers;
    for (int i = 0; i < abonents; ++i) {
        const QString id = QStringLiteral("huge-%1").arg(i);
        CPacketMessage record;
        record.record = CLyingPeer::recordListing(id, abonentName(i), 1200000);
        peers.push_back(std::make_unique<CLyingPeer>());
        CLyingPeer& peer = *peers.back();
        QVERIFY(peer.connectTo(b.linkPort(), abonentName(i), abonentAddress(i)));
        QCOMPARE(peer.offer(0, id, record.record.size()), 0);
        peer.send(CLyingPeer::frameOf(record));
    }
    for (const auto& peer : peers)
        QVERIFY(peer->waitFrame(68));
    const qint64 peak = E2e::peakRssKb(b.pid());
    qInfo("Beta's peak resident set: %lld KiB", peak);
    QVERIFY(b.isRunning());
    QVERIFY2(peak < MaxResidentKb, qPrintable(QString::number(peak)));
    QCOMPARE(b.messageFolders("incomplete"), QStringList());
    QVERIFY(b.workLogText().contains("Сообщение с id 'huge-0' от абонента 'Peer00' не принято"));
}

QTEST_GUILESS_MAIN(tst_PeerMemory)
#include "tst_peermemory.moc"
