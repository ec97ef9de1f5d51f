// A station is who proves its key. Alpha and Beta share a key for their link; whatever
// else poses as Alpha gets nothing from Beta, on IP, a dedicated line and modems: a
// relay of this release run over Alpha's settings without Alpha's key (it calls Beta,
// and it listens on Alpha's port or holds Alpha's line end while Alpha's relay is down,
// so that Beta's call reaches it), and a peer that shows the previous release's card,
// one with an empty card text as the packet table allows, and one with this release's
// card and its checks that proves no key. Beta's work log names the refusal, and the
// message goes to the real Alpha once it calls. Without a key the same impostors are
// served and the work log says the abonent is not verified by a key; what a lying peer
// was offered and did not take still goes to the real Alpha.
#include "clyingpeer.h"
#include "cpacketmessagesendingrequest.h"
#include "cseriallines.h"
#include "cworkstation.h"

#include <QtTest>

#include <unistd.h>

namespace {

const int Timeout = 90000;

} // namespace

class tst_StationKeys : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void impostorsGetNothing_data();
    void impostorsGetNothing();
    void wrongKeyBacksOffUntilRootMendsIt_data();
    void wrongKeyBacksOffUntilRootMendsIt();

private:
    // Installs and configures the station on the channel (IP on port, or end of the
    // line), knowing peer.
    QString setUp(CWorkstation& station, const CWorkstation& peer, quint16 port, const CSerialLines* line, int end);
    // The key of the link, made at Alpha for Beta and taken at Beta for Alpha; the file
    // it was carried in stays, in *file when given.
    QString shareKey(const CWorkstation& alpha, const CWorkstation& beta, QString* file = nullptr);

    QTemporaryDir m_files;
};

void tst_StationKeys::initTestCase()
{
    if (geteuid() != 0)
        QSKIP("keys are root's to set");
    QVERIFY(m_files.isValid());
    QVERIFY(E2e::writeFile(m_files.filePath("report.bin"), 4096, 7));
}

QString tst_StationKeys::setUp(CWorkstation& station, const CWorkstation& peer, quint16 port, const CSerialLines* line,
                               int end)
{
    QString error = station.install();
    if (!error.isEmpty())
        return error;
    if (line)
        return station.configure({ line->otherEnd(end, peer.name()) }, CSerialLines::fastLinkSettings(),
                                 line->channel(end, QStringLiteral("ATZ\\r"), 1024));
    error = station.configure({ peer.asPeer() });
    const CWorkstation::ClientRun run = station.client({ "channel", "ip", "port", QString::number(port) });
    if (error.isEmpty() && run.exitCode != 0 && run.exitCode != 2)
        error = run.out + run.err;
    return error;
}

QString tst_StationKeys::shareKey(const CWorkstation& alpha, const CWorkstation& beta, QString* file)
{
    const QString path = m_files.filePath(QStringLiteral("%1-%2.key").arg(alpha.root().section('/', -1), beta.root().section('/', -1)));
    if (file)
        *file = path;
    return alpha.shareKey(beta, path);
}

void tst_StationKeys::impostorsGetNothing_data()
{
    QTest::addColumn<int>("line"); // -1: IP, else a CSerialLines::Kind
    // "relay", or what a lying peer shows: "previous" (the previous release's card),
    // "empty" (a card with an empty text), "unproved" (this release's card and its
    // checks, and a proof of no key)
    QTest::addColumn<QString>("impostor");
    QTest::addColumn<bool>("keyed");
    const QList<QPair<const char*, const char*>> impostors { { "relay", "a relay over Alpha's settings" },
                                                             { "previous", "the previous release's card" },
                                                             { "empty", "an empty card text" },
                                                             { "unproved", "this release's card without a proof" } };
    const QList<QPair<int, const char*>> channels { { -1, "IP" },
                                                   { CSerialLines::DedicatedLine, "dedicated line" },
                                                   { CSerialLines::Modems, "modems" } };
    for (const auto& channel : channels) {
        for (const bool keyed : { true, false }) {
            for (const auto& impostor : impostors)
                QTest::addRow("%s, %s, %s", channel.second, impostor.second, keyed ? "key set" : "no key")
                    << channel.first << QString::fromLatin1(impostor.first) << keyed;
        }
    }
}

void tst_StationKeys::impostorsGetNothing()
{
    QFETCH(int, line);
    QFETCH(QString, impostor);
    QFETCH(bool, keyed);

    std::unique_ptr<CSerialLines> lines;
    if (line >= 0) {
        lines = std::make_unique<CSerialLines>(CSerialLines::Kind(line), CSerialLines::Line{});
        QVERIFY(lines->start());
    }
    CWorkstation alpha(QStringLiteral("Alpha"));
    CWorkstation beta(QStringLiteral("Beta"));
    CWorkstation fake(QStringLiteral("Alpha"));
    QCOMPARE(setUp(alpha, beta, alpha.linkPort(), lines.get(), 0), QString());
    QCOMPARE(setUp(beta, alpha, beta.linkPort(), lines.get(), 1), QString());
    if (keyed) {
        QCOMPARE(shareKey(alpha, beta), QString());
        QVERIFY(beta.client({ "abonents" }).out.contains("Alpha: напрямую, ключ задан"));
    }
    const QString report = m_files.filePath("report.bin");
    if (impostor == "relay") {
        // Alpha's name, address and port or line end; its own tree, so not Alpha's key.
        // It answers Beta's call; it calls Beta too, but not over modems: both dialling
        // at once meet a busy line, and the side that fails waits minutes to call again.
        QCOMPARE(setUp(fake, beta, alpha.linkPort(), lines.get(), 0), QString());
        QVERIFY(fake.start());
        if (line != CSerialLines::Modems)
            QVERIFY(!fake.send({ "Beta" }, { report }).isEmpty());
        else
            QVERIFY(E2e::waitFor([&]() { return fake.workLogText().contains(QStringLiteral("Получен ответ 'OK' на команду 'AT'")); }, Timeout));
    }
    QVERIFY(beta.start());
    const QString id = beta.send({ "Alpha" }, { report });
    QVERIFY(!id.isEmpty());

    if (impostor != "relay") {
        // On Alpha's end of the line, or a call from Alpha's address.
        std::unique_ptr<CLyingPeer> peer = lines ? lines->lyingPeer(0) : std::make_unique<CLyingPeer>();
        QVERIFY(peer && (lines || peer->open(beta.linkPort())));
        if (impostor == "unproved") {
            QVERIFY(peer->introduceWithoutKey(QStringLiteral("Alpha")));
        } else {
            peer->sendFrame(CLyingPeer::versionFrame());
            peer->sendFrame(CLyingPeer::cardFrame(QStringLiteral("Alpha"), impostor == "empty" ? QString() : QStringLiteral("ormix")));
        }
        // Served as the packet table says without a key; with one, not even offered.
        QCOMPARE(peer->waitFrame(CPacketMessageSendingRequest::Type).has_value(), !keyed);
    }
    const QString refused = QStringLiteral("Абонент 'Alpha' (%1): ключ не подтвержден");
    const QString unverified = QStringLiteral("Абонент 'Alpha' не подтвержден ключом");
    if (!keyed) {
        QVERIFY2(E2e::waitFor([&]() { return beta.workLogText().contains(unverified); }, Timeout), qPrintable(beta.workLogText()));
        if (impostor == "relay") {
            QVERIFY2(E2e::waitFor([&]() { return !fake.findMessage("input", id).isEmpty(); }, Timeout),
                     qPrintable(beta.workLogText() + fake.workLogText()));
            return;
        }
    } else {
        QVERIFY2(E2e::waitFor([&]() { return beta.workLogText().contains("ключ не подтвержден"); }, Timeout),
                 qPrintable(beta.workLogText()));
        QVERIFY2(beta.workLogText().contains(refused.arg(lines ? lines->lineName(1) : QStringLiteral("адрес 127.0.0.1"))),
                 qPrintable(beta.workLogText()));
        QVERIFY(!beta.workLogText().contains(unverified));
    }
    if (impostor == "relay") {
        // One more of its calls, answered or placed, refused too: still nothing either way.
        const int refusals = beta.workLogText().count(QStringLiteral("ключ не подтвержден"));
        QVERIFY2(E2e::waitFor([&]() { return beta.workLogText().count(QStringLiteral("ключ не подтвержден")) > refusals; },
                              Timeout),
                 qPrintable(beta.workLogText()));
        QCOMPARE(fake.messageFolders("input"), QStringList());
        QCOMPARE(fake.messageFolders("incomplete"), QStringList());
        QCOMPARE(beta.messageFolders("input"), QStringList());
        QVERIFY(fake.stop());
    }
    QVERIFY(E2e::transmitState(beta.findMessage("output", id), "alpha") != 1);

    if (line == CSerialLines::Modems) {
        // A call that finds the other modem busy puts the next one off for minutes: Alpha
        // calls once Beta's modem is free again, its check of the modem answered twice.
        const QString free = QStringLiteral("Получен ответ 'OK' на команду 'AT'");
        const int checks = beta.workLogText().count(free);
        QVERIFY(E2e::waitFor([&]() { return beta.workLogText().count(free) >= checks + 2; }, Timeout));
    }
    // The real Alpha (proving the key where one is set) gets the message once it calls.
    QVERIFY(alpha.start());
    QVERIFY(!alpha.send({ "Beta" }, { report }).isEmpty());
    const bool arrived = E2e::waitFor([&]() { return !alpha.findMessage("input", id).isEmpty(); }, Timeout);
    if (!arrived)
        qInfo().noquote() << beta.workLogText() << alpha.workLogText() << beta.daemonLog(6000);
    QVERIFY(arrived);
}

void tst_StationKeys::wrongKeyBacksOffUntilRootMendsIt_data()
{
    QTest::addColumn<int>("firstDelay"); // s, Details/transportKeyRefusedReconnectTimeout
    QTest::addColumn<QString>("interval"); // a back-off the work log must name

    QTest::newRow("the delay grows") << 1 << "вызовы не чаще раза в 2 сек.";
    QTest::newRow("an hour's delay, ended by the right key") << 3600 << "вызовы не чаще раза в 1 ч. 0 м.";
}

// Alpha holds a key for Beta that Beta does not share: its calls put the next one off
// longer each time (not every 50 s for ever), `status` and `abonents` say why, and once
// root gives Alpha the right key the next call comes at once (an hour's delay would
// outlast every wait here) and the message goes.
void tst_StationKeys::wrongKeyBacksOffUntilRootMendsIt()
{
    QFETCH(int, firstDelay);
    QFETCH(QString, interval);
    CWorkstation alpha(QStringLiteral("Alpha"));
    CWorkstation beta(QStringLiteral("Beta"));
    const QVariantMap settings { { QStringLiteral("Details/transportKeyRefusedReconnectTimeout"), firstDelay } };
    QCOMPARE(alpha.install(), QString());
    QCOMPARE(alpha.configure({ beta.asPeer() }, settings), QString());
    QCOMPARE(beta.install(), QString());
    QCOMPARE(beta.configure({ alpha.asPeer() }, settings), QString());
    QString right;
    QCOMPARE(shareKey(alpha, beta, &right), QString());
    const QString wrong = m_files.filePath(QStringLiteral("wrong-%1.key").arg(alpha.root().section('/', -1)));
    QFile::remove(wrong);
    QCOMPARE(alpha.client({ "abonent", "key", "Beta", "--new", wrong }).exitCode, 2);

    QVERIFY(beta.start());
    QVERIFY(alpha.start());
    const QString id = alpha.send({ "Beta" }, { m_files.filePath("report.bin") });
    QVERIFY(!id.isEmpty());
    const QString backOff = QStringLiteral("Ключ абонента 'Beta' не подтвержден (");
    QVERIFY2(E2e::waitFor([&]() { return alpha.workLogText().contains(interval); }, Timeout), qPrintable(alpha.workLogText()));
    QVERIFY(alpha.workLogText().contains(backOff));
    QVERIFY2(E2e::waitFor([&]() { return alpha.client({ "status", id }).out.contains("ключ абонента не подтвержден: "); },
                          Timeout, 500),
             qPrintable(alpha.client({ "status", id }).out));
    const QString listed = alpha.client({ "abonents" }).out;
    QVERIFY2(listed.contains("Beta: напрямую, ключ задан, ключ не подтвержден: "), qPrintable(listed));
    QVERIFY(E2e::transmitState(alpha.findMessage("output", id), "beta") != 1);

    const CWorkstation::ClientRun mended = alpha.client({ "abonent", "key", "Beta", right });
    QVERIFY2(mended.exitCode == 0 && mended.out.contains("Транспорт уведомлен"), qPrintable(mended.out + mended.err));
    QVERIFY2(E2e::waitFor([&]() { return alpha.workLogText().contains("Ключ абонента 'Beta' изменен: вызываем его снова"); },
                          Timeout),
             qPrintable(alpha.workLogText()));
    QVERIFY2(E2e::waitFor([&]() { return !beta.findMessage("input", id).isEmpty(); }, Timeout),
             qPrintable(alpha.workLogText() + beta.workLogText()));
    QVERIFY(!alpha.client({ "abonents" }).out.contains("ключ не подтвержден"));
}

QTEST_GUILESS_MAIN(tst_StationKeys)
#include "tst_stationkeys.moc"
