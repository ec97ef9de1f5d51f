// A key proof cannot be borrowed: an account without the key opens two connections at
// once, X to Beta posing as Alpha and Y to Alpha posing as Beta, hands each station the
// other's challenge and passes on whatever proof Alpha gives on Y as Alpha's proof on
// X. Over IP (both from the stations' own addresses), modems (calls from two modems of
// its own) and dedicated lines (a spare line into each station), Alpha proves nothing
// on Y, Beta offers X nothing, Beta's work log names the refusal as "ключ не
// подтвержден", and Beta's message still reaches the real Alpha once the two meet.
#include "abonentcomsettings.h"
#include "abonentdedicatedsettings.h"
#include "channeldedicatedsettings.h"
#include "clyingpeer.h"
#include "cnullmodem.h"
#include "cpacketchallenge.h"
#include "cpacketkeyproof.h"
#include "cpacketmessagesendingrequest.h"
#include "cseriallines.h"
#include "ctransportprotocol.h"
#include "cworkstation.h"
#include "freeport.h"
#include "serialtestsettings.h"

#include <QtTest>

#include <unistd.h>

namespace {

const int Timeout = 90000;
// How long the attacker waits for Alpha's proof: a station that proves does so at once,
// and the channels drop a peer that has not introduced itself within ten seconds.
const int ProofWait = 3000;
enum Channel { Ip, Modems, Lines };

QByteArray payloadValue(const QByteArray& payload)
{
    QDataStream stream(payload);
    QByteArray value;
    stream >> value;
    return value;
}

QByteArray challengeFrame(const QByteArray& value)
{
    CPacketChallenge packet;
    packet.value = value;
    return CLyingPeer::frameOf(packet);
}

// Version, this release's card under the name and its check; the station's challenge.
QByteArray introduce(CLyingPeer& peer, const QString& name)
{
    peer.sendFrame(CLyingPeer::versionFrame());
    peer.sendFrame(CLyingPeer::cardFrame(name, CTransportProtocol::cardText()));
    peer.sendHashCheck();
    const std::optional<QByteArray> challenge = peer.waitFrame(CPacketChallenge::Type);
    return challenge ? payloadValue(*challenge) : QByteArray();
}

// Three null-modem cables: Alpha's line to Beta, and a spare line into each of them
// whose far end the attacker holds. Each station's channel lists its two ends; its
// abonent record names its end of the line between them.
struct CLineSet
{
    enum { Between, IntoBeta, IntoAlpha };

    bool start()
    {
        if (!folder.isValid())
            return false;
        for (int i = 0; i < 3; ++i) {
            QDir().mkpath(folder.filePath(QString::number(i)));
            cables.push_back(std::make_unique<CNullModem>(folder.filePath(QString::number(i))));
            if (!cables.back()->start())
                return false;
        }
        return true;
    }
    QString end(int cable, CNullModem::Side side) const { return cables.at(cable)->lineName(side); }
    // Alpha's ends are side A, Beta's side B; the spare lines' far ends are the attacker's.
    CWorkstation::Channel channel(bool alpha) const
    {
        ChannelDedicatedSettings settings;
        const CNullModem::Side side = alpha ? CNullModem::A : CNullModem::B;
        settings.ports = { SerialTestSettings::port(end(Between, side), QStringLiteral("ATZ\\r")),
                           SerialTestSettings::port(end(alpha ? IntoAlpha : IntoBeta, side), QStringLiteral("ATZ\\r")) };
        settings.keepConnection = true;
        settings.blockSize = 1024;
        return { 3, QStringLiteral("channelDedicated.conf"), settings.toByteArray() };
    }
    CWorkstation::Peer peer(bool alpha, const QString& name) const
    {
        AbonentDedicatedSettings record;
        record.port = end(Between, alpha ? CNullModem::A : CNullModem::B);
        return { name, 0, QString(), record.toByteArray() };
    }

    QTemporaryDir folder;
    std::vector<std::unique_ptr<CNullModem>> cables;
};

} // namespace

class tst_BorrowedProof : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void parallelSessionsGetNothing_data();
    void parallelSessionsGetNothing();

private:
    QTemporaryDir m_files;
};

void tst_BorrowedProof::initTestCase()
{
    if (geteuid() != 0)
        QSKIP("keys are root's to set");
    QVERIFY(m_files.isValid());
    QVERIFY(E2e::writeFile(m_files.filePath("report.bin"), 4096, 7));
}

void tst_BorrowedProof::parallelSessionsGetNothing_data()
{
    QTest::addColumn<int>("channel");
    QTest::newRow("IP") << int(Ip);
    QTest::newRow("modems") << int(Modems);
    QTest::newRow("dedicated lines") << int(Lines);
}

void tst_BorrowedProof::parallelSessionsGetNothing()
{
    QFETCH(int, channel);

    CWorkstation alpha(QStringLiteral("Alpha"));
    CWorkstation beta(QStringLiteral("Beta"));
    QCOMPARE(alpha.install(), QString());
    QCOMPARE(beta.install(), QString());
    std::unique_ptr<CSerialLines> modems;
    CLineSet lines;
    // Neither station reaches the other by itself until the end, when Alpha is given
    // Beta's real port or number (or the line between them comes up): Beta's message
    // waits for that.
    if (channel == Ip) {
        CWorkstation::Peer deadAlpha = alpha.asPeer();
        CWorkstation::Peer deadBeta = beta.asPeer();
        deadAlpha.port = freePort();
        deadBeta.port = freePort();
        QCOMPARE(alpha.configure({ deadBeta }), QString());
        QCOMPARE(beta.configure({ deadAlpha }), QString());
    } else if (channel == Modems) {
        CSerialLines::Line line;
        line.spareModems = 2;
        modems = std::make_unique<CSerialLines>(CSerialLines::Modems, line);
        QVERIFY(modems->start());
        AbonentComSettings nowhere;
        nowhere.number = QStringLiteral("199");
        QCOMPARE(alpha.configure({ { beta.name(), 0, QString(), nowhere.toByteArray() } }, CSerialLines::fastLinkSettings(),
                                 modems->channel(0, QStringLiteral("ATZ\\r"), 1024)),
                 QString());
        QCOMPARE(beta.configure({ { alpha.name(), 0, QString(), nowhere.toByteArray() } }, CSerialLines::fastLinkSettings(),
                                modems->channel(1, QStringLiteral("ATZ\\r"), 1024)),
                 QString());
    } else {
        QVERIFY(lines.start());
        lines.cables.at(CLineSet::Between)->setConnected(false);
        QCOMPARE(alpha.configure({ lines.peer(true, beta.name()) }, CSerialLines::fastLinkSettings(), lines.channel(true)), QString());
        QCOMPARE(beta.configure({ lines.peer(false, alpha.name()) }, CSerialLines::fastLinkSettings(), lines.channel(false)), QString());
    }
    const QString keyFile = m_files.filePath(QStringLiteral("Alpha-Beta-%1.key").arg(channel));
    QCOMPARE(alpha.shareKey(beta, keyFile), QString());
    QVERIFY(alpha.start());
    QVERIFY(beta.start());
    const QString ready = QStringLiteral("Получен ответ 'OK' на команду 'AT'");
    if (channel == Modems)
        QVERIFY(E2e::waitFor([&]() { return alpha.workLogText().contains(ready) && beta.workLogText().contains(ready); }, Timeout));
    const QString report = m_files.filePath("report.bin");
    const QString id = beta.send({ "Alpha" }, { report });
    QVERIFY(!id.isEmpty());
    // Beta's call of Alpha failed, and it waits before the next: its channel is free.
    if (channel != Lines)
        QVERIFY(E2e::waitFor([&]() { return beta.workLogText().contains(QStringLiteral("Не удалось установить соединение")); }, Timeout));

    // X to Beta as Alpha, Y to Alpha as Beta, each from where the name belongs.
    std::unique_ptr<CLyingPeer> x;
    std::unique_ptr<CLyingPeer> y;
    if (channel == Ip) {
        x = std::make_unique<CLyingPeer>();
        y = std::make_unique<CLyingPeer>();
        QVERIFY(x->open(beta.linkPort()) && y->open(alpha.linkPort()));
    } else if (channel == Modems) {
        x = CSerialLines::lyingPeerOn(modems->spareLine(0), CSerialLines::numberOf(1));
        y = CSerialLines::lyingPeerOn(modems->spareLine(1), CSerialLines::numberOf(0));
    } else {
        x = CSerialLines::lyingPeerOn(lines.end(CLineSet::IntoBeta, CNullModem::A));
        y = CSerialLines::lyingPeerOn(lines.end(CLineSet::IntoAlpha, CNullModem::B));
    }
    QVERIFY(x && y);
    const QByteArray betaValue = introduce(*x, QStringLiteral("Alpha"));
    const QByteArray alphaValue = introduce(*y, QStringLiteral("Beta"));
    // Alpha is asked to prove itself over Beta's value; whatever it answers is Alpha's
    // proof for X.
    QByteArray lent(32, 'p');
    if (!alphaValue.isEmpty() && !betaValue.isEmpty()) {
        y->sendFrame(challengeFrame(betaValue));
        y->sendHashCheck();
        if (const std::optional<QByteArray> proof = y->waitFrame(CPacketKeyProof::Type, ProofWait))
            lent = payloadValue(*proof);
    }
    if (!betaValue.isEmpty()) {
        x->sendFrame(challengeFrame(alphaValue.isEmpty() ? QByteArray(32, 'c') : alphaValue));
        CPacketKeyProof proof;
        proof.proof = lent;
        x->sendFrame(CLyingPeer::frameOf(proof));
        x->sendHashCheck();
    }
    QVERIFY2(!x->waitFrame(CPacketMessageSendingRequest::Type), "Beta offered Alpha's message to the attacker");
    QVERIFY2(!y->saw(CPacketKeyProof::Type), "Alpha proved itself to a claimant that proved nothing");
    QVERIFY2(E2e::waitFor([&]() { return beta.workLogText().contains(QStringLiteral("Абонент 'Alpha' (")) &&
                                         beta.workLogText().contains(QStringLiteral("ключ не подтвержден")); }, Timeout),
             qPrintable(beta.workLogText() + beta.daemonLog(20000)));
    QVERIFY2(!beta.workLogText().contains(QStringLiteral("Установлено соединение с 'Alpha'")), qPrintable(beta.workLogText()));
    QCOMPARE(E2e::transmitState(beta.findMessage("output", id), "alpha"), 0);
    x.reset();
    y.reset();

    // The real Alpha meets Beta: it calls (with something of its own to send), or the
    // line between them comes up.
    if (channel == Modems) {
        // Both modems free again, each having answered its check twice since.
        const int alphaChecks = alpha.workLogText().count(ready);
        const int betaChecks = beta.workLogText().count(ready);
        QVERIFY(E2e::waitFor([&]() { return alpha.workLogText().count(ready) >= alphaChecks + 2
                                            && beta.workLogText().count(ready) >= betaChecks + 2; }, Timeout));
    }
    if (channel == Lines) {
        lines.cables.at(CLineSet::Between)->setConnected(true);
    } else {
        const QStringList where = channel == Ip ? QStringList { "ip", "Beta", "127.0.0.1", QString::number(beta.linkPort()) }
                                                : QStringList { "modem", "Beta", CSerialLines::numberOf(1), modems->lineName(0) };
        const CWorkstation::ClientRun set = alpha.client(QStringList { "abonent" } + where);
        QVERIFY2(set.exitCode == 0, qPrintable(set.out + set.err));
        QVERIFY(!alpha.send({ "Beta" }, { report }).isEmpty());
    }
    const bool arrived = E2e::waitFor([&]() { return !alpha.findMessage("input", id).isEmpty(); }, Timeout);
    if (!arrived)
        qInfo().noquote() << beta.workLogText() << alpha.workLogText();
    QVERIFY(arrived);
}

QTEST_GUILESS_MAIN(tst_BorrowedProof)
#include "tst_borrowedproof.moc"
