// Guards the connection between two transport daemons against a peer scripted frame
// by frame: the version exchange, the visiting card and its checks, the error count,
// the end of an idle connection and the peer that keeps the line alive but never answers.
#include "cabonentkeys.h"
#include "cabonentreleases.h"
#include "cdaemonlocker.h"
#include "cpacketerror.h"
#include "cpacketnothingtosend.h"
#include "cpackettask.h"
#include "cpackettaskconfirmation.h"
#include "ctestinstallation.h"
#include "protocolfixture.h"

#include <QtTest>
#include <QRegularExpression>

#include <functional>

using namespace ManagerFixture;
using namespace ProtocolFixture;

Q_DECLARE_METATYPE(QList<QByteArray>)

class tst_TransportConnection : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void versionExchange_data();
    void versionExchange();
    void visitingCard_data();
    void visitingCard();
    void cardBelievedOnlyUnderItsCheck_data();
    void cardBelievedOnlyUnderItsCheck();
    void keyIsProved_data();
    void keyIsProved();
    void peerRefusalOfTheKeyIsNamed_data();
    void peerRefusalOfTheKeyIsNamed();
    void duplicateConnection_data();
    void duplicateConnection();
    void errorCount_data();
    void errorCount();
    void idleEnd_data();
    void idleEnd();
    void workQueuedWhileIdleIsOfferedAtOnce();
    void offerCutByTheEnd_data();
    void offerCutByTheEnd();
    void silentPeerTimesOut_data();
    void silentPeerTimesOut();
    void errorPacketWarns_data();
    void errorPacketWarns();
    void workLogNamesTheChannel();
    void taskSent_data();
    void taskSent();
    void refusedTaskIsSetAside_data();
    void refusedTaskIsSetAside();
    void longFramesOnlyOnceIntroduced_data();
    void longFramesOnlyOnceIntroduced();

private:
    std::unique_ptr<CTestInstallation> m_installation;
    std::unique_ptr<CManagerOwnerStandIn> m_owner;
    std::unique_ptr<CConnectionManager> m_manager;
};

void tst_TransportConnection::init()
{
    m_installation = std::make_unique<CTestInstallation>();
    CSettings::resetShared();
    m_owner = std::make_unique<CManagerOwnerStandIn>();
    m_manager = std::make_unique<CConnectionManager>(m_owner.get());
    QVERIFY(writeAbonents("own", { AbonentSpec("hq"), AbonentSpec("north"), AbonentSpec("zulu") }));
    m_manager->init();
}

void tst_TransportConnection::cleanup()
{
    m_manager.reset();
    m_owner.reset();
    m_installation.reset();
}

void tst_TransportConnection::versionExchange_data()
{
    QTest::addColumn<bool>("tickFirst");
    QTest::addColumn<QList<QByteArray>>("script");
    QTest::addColumn<QStringList>("sent");
    QTest::addColumn<int>("state");

    QTest::newRow("same") << true << QList<QByteArray>{ version(16) } << QStringList{ "64", "66", "1" } << 3;
    QTest::newRow("peer quicker") << false << QList<QByteArray>{ version(16) } << QStringList{ "64", "66", "1" } << 3;
    QTest::newRow("newer peer, compatible") << true << QList<QByteArray>{ version(17), compatible(16) }
                                            << QStringList{ "64", "66", "1" } << 3;
    QTest::newRow("newer peer waits") << true << QList<QByteArray>{ version(17) } << QStringList{ "64" } << 2;
    QTest::newRow("newer peer, incompatible") << true << QList<QByteArray>{ version(17), compatible(15) }
                                              << QStringList{ "64", "0:64" } << 5;
    QTest::newRow("older peer") << true << QList<QByteArray>{ version(15) } << QStringList{ "64", "0:64" } << 5;
    QTest::newRow("second version") << true << QList<QByteArray>{ version(16), version(16) }
                                    << QStringList{ "64", "66", "1" } << 3;
}

void tst_TransportConnection::versionExchange()
{
    QFETCH(bool, tickFirst);
    QFETCH(QList<QByteArray>, script);
    QFETCH(QStringList, sent);
    QFETCH(int, state);

    CConnection connection(m_manager.get(), m_owner.get());
    if (tickFirst)
        connection.protocol->tick();
    for (const QByteArray& frame : script)
        connection.send(frame);
    QCOMPARE(connection.sent(), sent);
    QCOMPARE(connection.protocol->protocolState(), state);
    if (state == 5)
        QCOMPARE(m_owner->workLog, QStringList{ "1 Версия протокола 15 абонента отличается от ожидаемой 16. Разъединение." });
    QCOMPARE(connection.protocol->errorCount(), QTest::currentDataTag() == QByteArray("second version") ? 1 : 0);
}

void tst_TransportConnection::visitingCard_data()
{
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("sent");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("workLog");

    QTest::newRow("incoming") << "" << "hq" << "67" << 4 << "";
    QTest::newRow("called and answered") << "hq" << "hq" << "67" << 4 << "";
    QTest::newRow("wrong abonent") << "north" << "hq" << "0:69" << 5
                                   << "1 Соединение с абонентом 'hq' будет разорвано т.к. мы ожидали соединиться с другим абонентом 'north'";
    QTest::newRow("self") << "" << "own" << "0:68" << 5 << "1 Соединение будет разорвано т.к. мы соединились с самим собой";
}

void tst_TransportConnection::visitingCard()
{
    QFETCH(QString, expected);
    QFETCH(QString, name);
    QFETCH(QString, sent);
    QFETCH(int, state);
    QFETCH(QString, workLog);

    CConnection connection(m_manager.get(), m_owner.get(), expected);
    connection.protocol->tick();
    connection.send(version(16));
    QCOMPARE(connection.sent(), (QStringList{ "64", "66", "1" }));
    CPacketInfo own;
    QDataStream stream(connection.lastCard);
    stream.setVersion(QDataStream::Qt_5_11);
    own.fromDataStream(stream);
    QCOMPARE(own.abonentName, QString("own"));
    QCOMPARE(own.silentTimeout, 30000);

    connection.send(card(name, 20000));
    if (state == 4) {
        QCOMPARE(connection.sent(), (QStringList{ "80", "1" }));
        QCOMPARE(connection.protocol->protocolState(), int(CTransportProtocol::StateProving));
        connection.prove(name, QByteArray());
    }
    QCOMPARE(connection.sent(), sent.isEmpty() ? QStringList() : QStringList{ sent });
    QCOMPARE(connection.protocol->protocolState(), state);
    QCOMPARE(connection.protocol->pingInterval(), state == 4 ? 10000 : 0);
    QCOMPARE(m_owner->workLog, workLog.isEmpty() ? QStringList() : QStringList{ workLog });
    QCOMPARE(connection.named->size(), state == 4 ? 1 : 0);

    // Once working, a second card is an error, never a second announcement.
    if (state == 4) {
        connection.send(card(name));
        QCOMPARE(connection.protocol->errorCount(), 1);
        QCOMPARE(connection.named->size(), 1);
    }
}

void tst_TransportConnection::cardBelievedOnlyUnderItsCheck_data()
{
    QTest::addColumn<QString>("text");
    // "check", "changed" (a bit of the card changed on the line, then its check), "checked
    // as changed" (a check of the changed card), "nothing"
    QTest::addColumn<QString>("after");
    QTest::addColumn<bool>("seenChecking");
    QTest::addColumn<bool>("refusePrevious");
    QTest::addColumn<QString>("sent");
    QTest::addColumn<QString>("workLog");

    const QString current = CTransportProtocol::cardText();
    const QString previous = CTransportProtocol::previousCardText();
    QString damaged = current;
    damaged[3] = QChar(damaged.at(3).unicode() ^ 1);
    QTest::newRow("this release, its check follows") << current << "check" << false << false << "67" << "";
    QTest::newRow("this release, its check lost") << current << "nothing" << false << false << "0:2"
                                                  << "2 Собеседник не прислал проверку хешей после своего пакета 'визитная карточка (66)'";
    QTest::newRow("changed into another text, its check follows") << current << "changed" << false << false << "0:1"
                                                                   << "2 Ошибка сравнения хеш сумм";
    QTest::newRow("changed, seen to check before") << current << "changed" << true << false << "0:1"
                                                    << "2 Ошибка сравнения хеш сумм";
    QTest::newRow("a bit off this release's text, checked as it came") << damaged << "check" << false << false << "0:1"
                                                                       << "2 Визитная карточка абонента повреждена на линии";
    QTest::newRow("a bit off this release's text, seen to check before") << damaged << "check" << true << false << "0:1"
                                                                         << "2 Визитная карточка абонента повреждена на линии";
    QTest::newRow("a bit off this release's text, its check lost") << damaged << "nothing" << false << false << "0:2"
                                                                   << "2 Собеседник не прислал проверку хешей после своего пакета 'визитная карточка (66)'";
    QTest::newRow("previous release") << previous << "" << false << false << "67"
                                      << "1 Абонент 'hq' работает на прежней версии программы";
    QTest::newRow("an empty text, as the packet table allows") << "" << "" << false << false << "67"
                                                               << "1 Абонент 'hq' работает на прежней версии программы";
    QTest::newRow("another implementation's text") << "peer 2.0" << "" << false << false << "67"
                                                   << "1 Абонент 'hq' работает на прежней версии программы";
    QTest::newRow("previous release, once seen to check") << previous << "" << true << false << "0:64"
                                                          << "2 Абонент 'hq' назвался станцией прежней версии, хотя раньше подтверждал";
    QTest::newRow("previous release turned away") << previous << "" << false << true << "0:64"
                                                  << "2 Абонент 'hq' назвался станцией прежней версии, которая не подтверждает";
}

// Nothing of a card is believed before the check after it matched: not its name, nor
// that the peer checks. A card of this release that the line changed is a line error and
// downgrades nothing; a card of another release, which sends no such check, is believed
// only where the abonent was never seen to check and the setting allows it, and the
// operator reads what it risks.
void tst_TransportConnection::cardBelievedOnlyUnderItsCheck()
{
    QFETCH(QString, text);
    QFETCH(QString, after);
    QFETCH(bool, seenChecking);
    QFETCH(bool, refusePrevious);
    QFETCH(QString, sent);
    QFETCH(QString, workLog);

    if (seenChecking)
        QCOMPARE(CAbonentReleases::setVerified("hq", CAbonentReleases::CheckingRelease), QString());
    CSettings().setValue("Details/transportRefusePreviousRelease", refusePrevious);
    // The wait for the card itself outlasts the wait for its check.
    CTransportProtocol::Limits limits = TestLimits;
    limits.answerTimeout = 60000;
    CConnection connection(m_manager.get(), m_owner.get(), "hq", 1, limits);
    connection.protocol->tick();
    connection.send(version(16));
    connection.sent();
    const QByteArray frame = card("hq", 20000, text);
    if (after == "check") {
        connection.send(frame);
        if (text == CTransportProtocol::cardText()) {
            QCOMPARE(connection.named->size(), 0);
            connection.prove("hq", QByteArray());
        }
    } else if (after == "changed") {
        QByteArray changed = frame;
        changed[changed.size() - 5] = char(changed.at(changed.size() - 5) ^ 1);
        connection.peer->write(changed);
        connection.sentDigest.addData(frame.mid(4));
        connection.sendCheck();
    } else if (after == "nothing") {
        connection.sendRaw(frame);
        QVERIFY(connection.sent().isEmpty());
        QCOMPARE(connection.named->size(), 0);
    } else {
        connection.sendRaw(frame);
    }
    QCOMPARE(after == "nothing" ? connection.tickUntilSent(10000) : connection.sent(), QStringList{ sent });
    const bool working = sent == "67";
    QCOMPARE(connection.named->size(), working ? 1 : 0);
    QCOMPARE(connection.protocol->pingInterval(), working ? 10000 : 0);
    // Every connection taken without a key says so once; the fixture's proof took that
    // note off already.
    QStringList lines = m_owner->workLog;
    const int notes = lines.removeAll("1 Абонент 'hq' не подтвержден ключом: для него не задан ключ (ormixClient abonent key).");
    QCOMPARE(notes, working && text != CTransportProtocol::cardText() ? 1 : 0);
    QCOMPARE(lines.size(), workLog.isEmpty() ? 0 : 1);
    if (!workLog.isEmpty())
        QVERIFY2(lines.first().startsWith(workLog), qPrintable(lines.first()));
    // Only a checked card of this release is remembered; a damaged one changes nothing.
    const bool checked = after == "check" && text == CTransportProtocol::cardText();
    QCOMPARE(CAbonentReleases::verified("hq"), checked || seenChecking ? int(CAbonentReleases::CheckingRelease) : 0);
}

void tst_TransportConnection::keyIsProved_data()
{
    QTest::addColumn<int>("way"); // CKeyProof::Role this side plays
    QTest::addColumn<bool>("keyHere");
    QTest::addColumn<QString>("text");  // the peer's card text
    // "key", "wrong key", "none", "replayed", "own role" (the proof in this side's role,
    // as one lent from a connection the other way), "silence": what the peer's proof holds
    QTest::addColumn<QString>("proves");
    QTest::addColumn<bool>("taken");

    const QString current = CTransportProtocol::cardText();
    const QList<QPair<int, const char*>> ways { { CKeyProof::Caller, "calling" },
                                                { CKeyProof::Called, "called" },
                                                { CKeyProof::Line, "on a dedicated line" } };
    for (const auto& way : ways) {
        const auto row = [&](const char* name) -> QTestData& {
            return QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(name, way.second)));
        };
        row("the key") << way.first << true << current << "key" << true;
        row("a wrong key") << way.first << true << current << "wrong key" << false;
        row("no proof") << way.first << true << current << "none" << false;
        row("a recorded exchange replayed") << way.first << true << current << "replayed" << false;
        row("a proof in this side's role") << way.first << true << current << "own role" << false;
        row("no proof in time") << way.first << true << current << "silence" << false;
        row("the previous release's card") << way.first << true << CTransportProtocol::previousCardText() << "" << false;
        row("an empty card text") << way.first << true << "" << "" << false;
        row("no key here, the peer proves one") << way.first << false << current << "key" << true;
    }
}

// With a key set for the abonent the peer proves it before anything of it is believed
// or anything is sent to it but the proofs: the caller first, the called side only once
// the caller's proof matched, both at once on a dedicated line. A wrong key, none, a
// replayed exchange, a proof of the other role or a card of a release that cannot prove
// gets nothing, and the work log names the abonent.
void tst_TransportConnection::keyIsProved()
{
    QFETCH(int, way);
    QFETCH(bool, keyHere);
    QFETCH(QString, text);
    QFETCH(QString, proves);
    QFETCH(bool, taken);

    const auto role = CKeyProof::Role(way);
    const QByteArray key = CAbonentKeys::newKey();
    if (keyHere)
        QCOMPARE(CAbonentKeys::set("hq", key), QString());
    QVERIFY(!writeMessage(Global::outputMessagesDir(0), "00000001", MessagePlan("m1", { "hq" })).isEmpty());
    m_manager->queues()->loader()->loadNewMessage(MessageDirOutput, Global::outputMessagesDir(0).absoluteFilePath("00000001"));
    CConnection connection(m_manager.get(), m_owner.get(), role == CKeyProof::Caller ? "hq" : "", role == CKeyProof::Line ? 3 : 1);
    connection.protocol->setChannelName("IP-канал 7");
    connection.checksControl = text == CTransportProtocol::cardText();
    connection.protocol->tick();
    connection.send(version(16));
    connection.sent();
    connection.send(card("hq", 20000, text));
    QStringList sent;
    if (connection.checksControl) {
        QCOMPARE(connection.sent(), (QStringList{ "80", "1" }));
        const QByteArray value(32, 'v');
        connection.send(challenge(value));
        // The called side proves nothing to a claimant that proved nothing.
        const bool provesFirst = role != CKeyProof::Called;
        QCOMPARE(connection.sent(), provesFirst ? QStringList({ "81", "1" }) : QStringList());
        const CKeyProof::Role peerRole = CKeyProof::peerRole(role);
        const QByteArray other = CAbonentKeys::newKey();
        QByteArray proof;
        if (proves == "key" || proves == "wrong key")
            proof = CKeyProof::proof(proves == "key" ? key : other, peerRole, "hq", "own", value, connection.ownValue);
        else if (proves == "replayed")
            proof = CKeyProof::proof(key, peerRole, "hq", "own", value, other);
        else if (proves == "own role")
            proof = CKeyProof::proof(key, role == CKeyProof::Line ? CKeyProof::Caller : role, "hq", "own", value, connection.ownValue);
        QCOMPARE(connection.named->size(), 0);
        if (proves == "silence") {
            sent = connection.tickUntilSent(10000);
        } else {
            connection.send(ProtocolFixture::keyProof(proof));
            if (!provesFirst)
                connection.takeOwnProof();
            sent = connection.sent();
        }
        if (taken || provesFirst)
            QCOMPARE(connection.ownProof, keyHere ? CKeyProof::proof(key, role, "own", "hq", connection.ownValue, value) : QByteArray());
        else
            QVERIFY(connection.ownProof.isEmpty());
    } else {
        sent = connection.sent();
    }
    QCOMPARE(connection.named->size(), taken ? 1 : 0);
    if (taken) {
        QCOMPARE(sent, (QStringList{ "69", "1" }));
        QCOMPARE(m_owner->workLog.filter("не подтвержден ключом").size(), keyHere ? 0 : 1);
        return;
    }
    QCOMPARE(sent, QStringList{ "0:72" });
    QCOMPARE(m_owner->workLog.size(), 1);
    QVERIFY2(m_owner->workLog.first().startsWith("2 IP-канал 7: Абонент 'hq' (IP-канал 7): ключ не подтвержден"),
             qPrintable(m_owner->workLog.first()));
    QCOMPARE(CAbonentReleases::verified("hq"), 0);
}

void tst_TransportConnection::peerRefusalOfTheKeyIsNamed_data()
{
    QTest::addColumn<bool>("keyHere");
    QTest::addColumn<int>("reason");
    QTest::addColumn<QString>("workLog");

    QTest::newRow("no key here") << false << 72 << "2 IP-канал 7: Абонент 'hq' (IP-канал 7) требует ключ";
    QTest::newRow("a key the peer does not take") << true << 72 << "2 IP-канал 7: Абонент 'hq' (IP-канал 7) не принял наш ключ";
    QTest::newRow("another reason") << false << 0 << "";
}

// The side whose key (or lack of one) the peer refuses reads why in its own work log,
// not only that the connection was lost.
void tst_TransportConnection::peerRefusalOfTheKeyIsNamed()
{
    QFETCH(bool, keyHere);
    QFETCH(int, reason);
    QFETCH(QString, workLog);

    if (keyHere)
        QCOMPARE(CAbonentKeys::set("hq", CAbonentKeys::newKey()), QString());
    CConnection connection(m_manager.get(), m_owner.get(), "hq");
    connection.protocol->setChannelName("IP-канал 7");
    connection.protocol->tick();
    connection.send(version(16));
    connection.send(card("hq", 20000));
    connection.send(challenge(QByteArray(32, 'v')));
    QCOMPARE(connection.sent(), (QStringList{ "64", "66", "1", "80", "1", "81", "1" }));
    connection.sendRaw(QByteArray::fromHex("000000030000") + char(reason));
    connection.protocol->tick();
    QCOMPARE(connection.finished->size(), 1);
    QCOMPARE(m_owner->workLog.size(), workLog.isEmpty() ? 0 : 1);
    if (!workLog.isEmpty())
        QVERIFY2(m_owner->workLog.first().startsWith(workLog), qPrintable(m_owner->workLog.first()));
}

// Two connections of one abonent over one channel type: one is ended as a duplicate.
// Calls that crossed keep the call placed by the abonent of the lower name, as the peer
// does on its side; a second call the same way replaces the first, which its caller has
// given up. Another channel type is another line and keeps both.
void tst_TransportConnection::duplicateConnection_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<bool>("firstCalled");  // this side placed the first call
    QTest::addColumn<bool>("secondCalled"); // and the second
    QTest::addColumn<int>("secondType");
    QTest::addColumn<bool>("firstKept");
    QTest::addColumn<bool>("secondKept");

    QTest::newRow("other channel type") << "hq" << true << false << 2 << true << true;
    QTest::newRow("crossing, the lower name's call first") << "hq" << false << true << 1 << true << false;
    QTest::newRow("crossing, the lower name's call second") << "hq" << true << false << 1 << false << true;
    QTest::newRow("crossing, own call lower, first") << "zulu" << true << false << 1 << true << false;
    QTest::newRow("crossing, own call lower, second") << "zulu" << false << true << 1 << false << true;
    QTest::newRow("the abonent calls again") << "hq" << false << false << 1 << false << true;
}

void tst_TransportConnection::duplicateConnection()
{
    QFETCH(QString, peer);
    QFETCH(bool, firstCalled);
    QFETCH(bool, secondCalled);
    QFETCH(int, secondType);
    QFETCH(bool, firstKept);
    QFETCH(bool, secondKept);

    CConnection first(m_manager.get(), m_owner.get(), firstCalled ? peer : QString(), 1);
    first.establish(peer);
    QCOMPARE(first.protocol->protocolState(), 4);

    CConnection second(m_manager.get(), m_owner.get(), secondCalled ? peer : QString(), secondType);
    QCOMPARE(second.establish(peer), secondKept ? QStringList{ "67" } : QStringList{ "0:67" });
    QCOMPARE(second.protocol->protocolState(), secondKept ? 4 : 5);
    QCOMPARE(second.named->size(), 1);
    first.protocol->tick();
    QCOMPARE(first.sent(), firstKept ? QStringList() : QStringList{ "0:67" });
    QCOMPARE(first.protocol->protocolState(), firstKept ? 4 : 5);

    // The end of the one kept forgets it: the line may be taken again.
    CConnection& kept = secondKept ? second : first;
    kept.peer->disconnectFromAbonent();
    kept.protocol->tick();
    QCOMPARE(kept.finished->size(), 1);
    CConnection third(m_manager.get(), m_owner.get(), QString(), kept.own->channelType());
    third.establish(peer);
    QCOMPARE(third.protocol->protocolState(), 4);
}

void tst_TransportConnection::errorCount_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("endsAt"); // the unexpected packet that ends the connection; 0: none of 10

    QTest::newRow("default") << 3 << 4;
    QTest::newRow("zero") << 0 << 1;
    QTest::newRow("not counted") << -1 << 0;
}

void tst_TransportConnection::errorCount()
{
    QFETCH(int, limit);
    QFETCH(int, endsAt);

    CTransportProtocol::Limits limits = TestLimits;
    limits.maxErrorCount = limit;
    CConnection connection(m_manager.get(), m_owner.get(), QString(), 1, limits);
    connection.protocol->tick();
    connection.send(version(16));
    connection.sent();
    for (int i = 1; i <= 10; ++i) {
        connection.send(compatible(16)); // not expected once the cards are out
        const QStringList sent = connection.sent();
        QCOMPARE(sent, i == endsAt ? QStringList{ "0:66" } : QStringList());
    }
    // Nothing is counted after the end.
    QCOMPARE(connection.protocol->errorCount(), endsAt ? endsAt : 0);
    if (endsAt)
        QCOMPARE(m_owner->workLog, QStringList{ "2 Превышено количество ошибок в транспортном протоколе. Разъединение." });
}

void tst_TransportConnection::idleEnd_data()
{
    QTest::addColumn<bool>("keep");
    QTest::addColumn<int>("minimum"); // ms from the working state to the end
    QTest::addColumn<QString>("ending"); // the work log's reason, naming the wait that ran out

    QTest::newRow("plain") << false << 50 << "Нечего отправлять и принимать. Разъединение.";
    QTest::newRow("kept connection") << true << 2000 << "Таймаут удержания соединения истек";
}

void tst_TransportConnection::idleEnd()
{
    QFETCH(bool, keep);
    QFETCH(int, minimum);
    QFETCH(QString, ending);
    CConnection connection(m_manager.get(), m_owner.get());
    connection.protocol->setKeepConnection(keep);
    QStringList sent = connection.establish("hq");
    connection.send(frameOf(CPacketNothingToSend()));
    connection.send(frameOf(CPacketNothingToSend())); // a repeat does not restart the wait

    sent += connection.sent();
    if (sent.isEmpty())
        sent = connection.tickUntilSent(minimum + 2000);
    QCOMPARE(sent.value(0), QString("67"));
    QCOMPARE(connection.protocol->keepConnectionTimeout(), keep ? 1 : 0);
    sent = sent.mid(1);
    if (sent.isEmpty())
        sent = connection.tickUntilSent(minimum + 2000);
    QCOMPARE(sent, QStringList{ "0:65" });
    QCOMPARE(connection.protocol->protocolState(), 5);
    // The reason logged names the wait that ran out: the end came from it, not from another path.
    QVERIFY(m_installation->logText().contains(ending));
}

// Work queued for the peer after this side said it had nothing goes out at once, not at
// the next recheck of the queue, which may come after the idle end.
void tst_TransportConnection::workQueuedWhileIdleIsOfferedAtOnce()
{
    CTransportProtocol::Limits limits = TestLimits;
    limits.recheckInterval = 60000;
    limits.nothingToSendTimeout = 60000;
    CConnection connection(m_manager.get(), m_owner.get(), QString(), 1, limits);
    QCOMPARE(connection.establish("hq"), QStringList{ "67" });
    connection.send(frameOf(CPacketNothingToSend()));

    QVERIFY(!writeMessage(Global::outputMessagesDir(0), "00000001", MessagePlan("m1", { "hq" })).isEmpty());
    m_manager->queues()->loader()->loadNewMessage(MessageDirOutput, Global::outputMessagesDir(0).absoluteFilePath("00000001"));
    connection.protocol->tick();
    connection.protocol->tick();
    QCOMPARE(connection.sent(), (QStringList{ "69", "1" }));
}

// The peer ends the connection while our offer is on its way. After its idle end the
// offer was simply late, so the abonent is called again at once; after a failure the
// usual retry delay holds.
void tst_TransportConnection::offerCutByTheEnd_data()
{
    QTest::addColumn<int>("reason");
    QTest::addColumn<int>("minimum");
    QTest::addColumn<int>("maximum");

    QTest::newRow("the peer's idle end") << 65 << 0 << 0;
    QTest::newRow("the peer heard nothing for too long") << 2 << 31 << 88;
}

void tst_TransportConnection::offerCutByTheEnd()
{
    QFETCH(int, reason);
    QFETCH(int, minimum);
    QFETCH(int, maximum);
    QVERIFY(!writeMessage(Global::outputMessagesDir(0), "00000001", MessagePlan("m1", { "hq" })).isEmpty());
    m_manager->queues()->loader()->loadNewMessage(MessageDirOutput, Global::outputMessagesDir(0).absoluteFilePath("00000001"));

    CConnection connection(m_manager.get(), m_owner.get());
    QCOMPARE(connection.establish("hq"), (QStringList{ "69", "1" }));
    m_manager->scheduler()->connected("hq", 1, 1);
    QByteArray disconnect = QByteArray::fromHex("000000030000");
    disconnect.append(char(reason));
    connection.send(disconnect);
    connection.protocol->tick();
    QCOMPARE(connection.finished->size(), 1);
    m_manager->scheduler()->disconnected("hq", 1, 1, false);
    const int delay = m_manager->queues()->abonent("hq")->reconnectTimeout;
    QVERIFY2(delay >= minimum && delay <= maximum, qPrintable(QString::number(delay)));
}

void tst_TransportConnection::silentPeerTimesOut_data()
{
    QTest::addColumn<QList<QByteArray>>("script");
    QTest::addColumn<QStringList>("before");

    QTest::newRow("version sent") << QList<QByteArray>() << QStringList{ "64" };
    QTest::newRow("waiting for compatibility") << QList<QByteArray>{ version(17) } << QStringList{ "64" };
    QTest::newRow("card sent") << QList<QByteArray>{ version(16) } << QStringList{ "64", "66", "1" };
}

void tst_TransportConnection::silentPeerTimesOut()
{
    QFETCH(QList<QByteArray>, script);
    QFETCH(QStringList, before);

    CConnection connection(m_manager.get(), m_owner.get());
    connection.protocol->tick();
    for (const QByteArray& frame : script)
        connection.send(frame);
    QCOMPARE(connection.sent(), before);
    QCOMPARE(connection.tickUntilSent(3000), QStringList{ "0:2" });
    QCOMPARE(m_owner->workLog.size(), 1);
    // The reason names the answer wait that ran out, not another one.
    const QString waited = QStringLiteral("Собеседник не ответил за %1 мс").arg(TestLimits.answerTimeout);
    QVERIFY2(m_owner->workLog.first().contains(waited), qPrintable(m_owner->workLog.first()));
}

void tst_TransportConnection::errorPacketWarns_data()
{
    QTest::addColumn<bool>("whileReceiving");
    QTest::addColumn<QString>("workLog");

    QTest::newRow("peer receiving") << true << "1 Получен пакет с уведомлением об ошибке на входящем канале на стороне собеседника";
    QTest::newRow("peer sending") << false << "1 Получен пакет с уведомлением об ошибке на исходящем канале на стороне собеседника";
}

void tst_TransportConnection::errorPacketWarns()
{
    QFETCH(bool, whileReceiving);
    QFETCH(QString, workLog);

    CConnection connection(m_manager.get(), m_owner.get());
    connection.establish("hq");
    CPacketError error;
    error.whileReceiving = whileReceiving;
    connection.send(frameOf(error));
    QCOMPARE(m_owner->workLog, QStringList{ workLog });
    QCOMPARE(connection.protocol->protocolState(), 4);
    QCOMPARE(connection.protocol->errorCount(), 0);
}

// Two connections at once: each line of the operator's work log says whose it is.
void tst_TransportConnection::workLogNamesTheChannel()
{
    CConnection first(m_manager.get(), m_owner.get());
    first.protocol->setChannelName("IP-канал 1");
    first.establish("hq");
    CConnection second(m_manager.get(), m_owner.get());
    second.protocol->setChannelName("IP-канал 2");
    second.establish("north");
    CPacketError error;
    error.whileReceiving = false;
    second.send(frameOf(error));
    first.send(frameOf(error));
    const QString text = "1 IP-канал %1: Получен пакет с уведомлением об ошибке на исходящем канале на стороне собеседника";
    QCOMPARE(m_owner->workLog, QStringList({ text.arg(2), text.arg(1) }));
}

void tst_TransportConnection::taskSent_data()
{
    QTest::addColumn<QString>("answer");

    QTest::newRow("confirmed") << "confirmation";
    QTest::newRow("never confirmed") << "";
    QTest::newRow("refused by the peer") << "error";
}

void tst_TransportConnection::taskSent()
{
    QFETCH(QString, answer);

    const QString path = Global::tasksToTransportDir(0).absoluteFilePath("00000001.task");
    QVERIFY(receivedAtLevelZero("x"));
    m_manager->queues()->loader()->loadNewMessage(MessageDirInput, Global::inputMessagesDir(0).absoluteFilePath("00000099"));
    QVERIFY(CTask::fromByteArray(statusTask("x", "far", "hq", 3), nullptr)->save(path, false).isEmpty());
    m_manager->queues()->loader()->newTask(path);
    QVERIFY(!writeMessage(Global::outputMessagesDir(0), "00000001", MessagePlan("m1", { "hq" })).isEmpty());
    m_manager->queues()->loader()->loadNewMessage(MessageDirOutput, Global::outputMessagesDir(0).absoluteFilePath("00000001"));

    CConnection connection(m_manager.get(), m_owner.get());
    QCOMPARE(connection.establish("hq"), (QStringList{ "78", "1" }));
    QCOMPARE(connection.protocol->outgoingState(), int(COutgoingTransfer::TaskSent));
    if (answer.isEmpty()) {
        QCOMPARE(connection.tickUntilSent(3000), QStringList{ "0:2" });
        QVERIFY(QFile::exists(path));
        QVERIFY(!connection.protocol->useful());
        return;
    }
    // A peer without room for the task: it stays queued for the next connection, and
    // this one goes on with the message instead of offering the task again and again.
    if (answer == "error") {
        CPacketError error;
        error.whileReceiving = true;
        connection.send(frameOf(error));
        QCOMPARE(connection.tickUntilSent(1000), (QStringList{ "69", "1" }));
        QVERIFY(QFile::exists(path));
        QCOMPARE(m_manager->queues()->taskCount(), 1);
        return;
    }
    // The second confirmation finds no task waiting for it; the message is offered next.
    connection.send(frameOf(CPacketTaskConfirmation()) + frameOf(CPacketTaskConfirmation()));
    QCOMPARE(connection.protocol->errorCount(), 1);
    QVERIFY(!QFile::exists(path));
    QVERIFY(connection.protocol->useful());
    QCOMPARE(m_manager->queues()->taskCount(), 0);
    QCOMPARE(m_owner->workLog.value(1), QString("0 Получено подтверждение задачи"));
    QCOMPARE(connection.tickUntilSent(1000), (QStringList{ "69", "1" }));
}

void tst_TransportConnection::refusedTaskIsSetAside_data()
{
    QTest::addColumn<bool>("peerChecks");
    QTest::addColumn<bool>("forGood");
    QTest::addColumn<bool>("checked"); // a matched check follows the error
    QTest::addColumn<bool>("setAside");

    QTest::newRow("no room, checked") << true << false << true << false;
    QTest::newRow("never, checked") << true << true << true << true;
    QTest::newRow("never, no check follows") << true << true << false << false;
    QTest::newRow("never, from a peer of the previous release") << false << true << true << false;
}

// Only a peer's word that it can never take a task (it came intact and cannot be read),
// under a matched check from a peer that checks its packets, sets the task aside, with
// a warning for the operator that names it and the peer; its file stays. Want of room
// passes, and an error frame that no check covered may be a middle box's: the task is
// offered again on the next connection. A new abonent list brings a set-aside task back.
void tst_TransportConnection::refusedTaskIsSetAside()
{
    QFETCH(bool, peerChecks);
    QFETCH(bool, forGood);
    QFETCH(bool, checked);
    QFETCH(bool, setAside);

    const QString path = Global::tasksToTransportDir(0).absoluteFilePath("00000001.task");
    QVERIFY(receivedAtLevelZero("x"));
    m_manager->queues()->loader()->loadNewMessage(MessageDirInput, Global::inputMessagesDir(0).absoluteFilePath("00000099"));
    QVERIFY(CTask::fromByteArray(statusTask("x", "far", "hq", 3), nullptr)->save(path, false).isEmpty());
    m_manager->queues()->loader()->newTask(path);
    auto offered = [this, peerChecks](const std::function<void(CConnection&)>& answer) {
        CConnection connection(m_manager.get(), m_owner.get());
        const bool sent = connection.establish("hq", !peerChecks).contains("78");
        if (sent)
            answer(connection);
        connection.protocol->stop();
        connection.protocol->tick();
        return sent;
    };
    QVERIFY(offered([&](CConnection& connection) {
        CPacketError error;
        error.whileReceiving = true;
        error.forGood = forGood;
        connection.sendRaw(frameOf(error));
        if (checked)
            connection.sendCheck();
        QCOMPARE(connection.finished->size(), 0);
    }));
    QCOMPARE(offered([](CConnection&) {}), !setAside);
    QVERIFY(QFile::exists(path));
    QCOMPARE(m_owner->warnings.size(), setAside ? 1 : 0);
    if (!setAside)
        return;
    QVERIFY2(m_owner->warnings.first().contains(path) && m_owner->warnings.first().contains("'hq'"),
             qPrintable(m_owner->warnings.first()));
    {
        CDaemonLocker lock(m_owner->mutex());
        QVERIFY(m_manager->reloadAbonents());
    }
    QVERIFY(offered([](CConnection&) {}));
}

void tst_TransportConnection::longFramesOnlyOnceIntroduced_data()
{
    QTest::addColumn<bool>("introduced");

    QTest::newRow("before the visiting card") << false;
    QTest::newRow("after the visiting card") << true;
}

// Before its card a peer has only short packets to send: a longer frame from a peer
// nobody knows yet ends the connection instead of being held.
void tst_TransportConnection::longFramesOnlyOnceIntroduced()
{
    QFETCH(bool, introduced);

    CConnection connection(m_manager.get(), m_owner.get());
    if (introduced)
        connection.establish("hq");
    CPacketTask task;
    task.task = QByteArray(CBaseProtocol::GreetingFrameSize, 'x');
    connection.send(frameOf(task));
    connection.protocol->tick();
    QCOMPARE(connection.finished->size(), introduced ? 0 : 1);
    // Taken, and answered: the task does not decode, so it is never confirmed.
    if (!introduced)
        return;
    const QList<QSharedPointer<CPacket>> packets = connection.packets();
    QCOMPARE(packets.size(), 1);
    QCOMPARE(packets.first()->type(), CPacketError::Type);
    QVERIFY(packets.first().staticCast<CPacketError>()->forGood);
}

QTEST_GUILESS_MAIN(tst_TransportConnection)
#include "tst_transportconnection.moc"
