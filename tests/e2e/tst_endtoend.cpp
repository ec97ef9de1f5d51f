// The main road of the system: a message with attachments leaves one workstation and
// arrives intact at another, directly and through a relay, with its statuses back at
// the sender, also when the line breaks in the middle. Every workstation is a real
// installation tree with its own ormixRelay; ormixClient sends.
#include "cclientwatch.h"
#include "cworkstation.h"
#include "cwireproxy.h"

#include "ctask.h"
#include "globalfiles.h"
#include "globalpaths.h"

#include <QTcpServer>
#include <QtTest>

#include <memory>

namespace {

const int DeliveryTimeout = 90000;

using Station = std::unique_ptr<CWorkstation>;

QString filtered(const QString& name)
{
    return Global::filteredName(name);
}

bool delivered(const QString& folder, const QString& receiver)
{
    return E2e::transmitState(folder, filtered(receiver)) == 1;
}

// Either end of a connection closed after both sides had nothing to send: one says it,
// the other hears the reason.
bool endedIdle(const CWorkstation& station)
{
    const QString log = station.logText();
    return log.contains(QStringLiteral("Нечего отправлять и принимать. Разъединение."))
        || log.contains(QStringLiteral("'Нечего передавать или принимать' (65)"));
}

} // namespace

class tst_EndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void directDeliveryWithStatusesBothWays();
    void relayThroughATransitAbonent();
    void brokenLineResumesAtTheReceiversPosition();
    void changedByteIsSentAgain_data();
    void changedByteIsSentAgain();
    void messagesQueuedOnAnOpenConnectionGoOnIt_data();
    void messagesQueuedOnAnOpenConnectionGoOnIt();

private:
    Station station(const QString& name);
    bool startAll(const QList<CWorkstation*>& stations);

    QTemporaryDir m_files;
};

void tst_EndToEnd::initTestCase()
{
    QVERIFY(m_files.isValid());
}

Station tst_EndToEnd::station(const QString& name)
{
    auto result = std::make_unique<CWorkstation>(name);
    const QString error = result->install();
    if (!error.isEmpty())
        qWarning("%s", qPrintable(error));
    return error.isEmpty() ? std::move(result) : Station();
}

// Each station stops its daemon when it is destroyed.
bool tst_EndToEnd::startAll(const QList<CWorkstation*>& stations)
{
    for (CWorkstation* station : stations) {
        if (!station->start()) {
            qWarning("%s did not start: %s", qPrintable(station->name()),
                     qPrintable(QString::fromUtf8(E2e::fileBytes(station->path("daemon.out")).right(2000))));
            return false;
        }
    }
    return true;
}

void tst_EndToEnd::directDeliveryWithStatusesBothWays()
{
    Station a = station("Alpha");
    Station b = station("Beta");
    QVERIFY(a && b);
    QCOMPARE(a->configure({ b->asPeer() }), QString());
    QCOMPARE(b->configure({ a->asPeer() }), QString());
    // An empty file, one of several MiB and one named with Cyrillic letters and a space.
    const QStringList files = { m_files.filePath("empty.dat"), m_files.filePath("large.bin"),
                                m_files.filePath("Отчет за год.txt") };
    QVERIFY(E2e::writeFile(files.at(0), 0) && E2e::writeFile(files.at(1), 6 << 20, 7)
            && E2e::writeFile(files.at(2), 3000, 9));
    QVERIFY(startAll({ b.get(), a.get() }));

    CWorkstation::ClientRun sent;
    const QString id = a->send({ "Beta" }, files, &sent);
    QVERIFY2(sent.exitCode == 0, qPrintable(sent.out + sent.err));
    const QString output = a->findMessage("output", id);
    QVERIFY(!output.isEmpty());
    QVERIFY2(E2e::waitFor([&]() { return delivered(output, "Beta"); }, DeliveryTimeout),
             qPrintable(a->daemonLog()));

    // The receiver holds the message whole, placed, recorded and announced.
    const QString input = b->findMessage("input", id);
    QVERIFY(!input.isEmpty());
    QCOMPARE(E2e::fileBytes(input + "/message.info"), E2e::fileBytes(output + "/message.info"));
    for (const QString& file : files)
        QCOMPARE(E2e::sha256(input + "/files/" + QFileInfo(file).fileName()), E2e::sha256(file));
    QCOMPARE(b->messageFolders("incomplete"), QStringList());
    QCOMPARE(E2e::statusHistory(input, QString()), (QStringList { "1", "4" }));
    // The journal rows wait a moment for a commit shared with later messages.
    const QList<QVariantList> one { { 1 } };
    QVERIFY(E2e::waitFor([&]() { return b->journalRows("SELECT count(*) FROM inputMessages WHERE messageId = ?", { id }) == one; },
                         5000));
    bool announced = false;
    for (const QString& path : b->taskFiles("toInterface")) {
        const std::unique_ptr<CTask> task = CTask::load(path, nullptr);
        announced = announced || (task && task->type() == CTask::NewInputMessage);
    }
    QVERIFY(announced);

    // The sender recorded the delivery.
    int progress = 0;
    QCOMPARE(E2e::transmitState(output, filtered("Beta"), &progress), 1);
    QCOMPARE(progress, 100);
    QCOMPARE(E2e::statusHistory(output, filtered("Beta")), (QStringList { "1", "3" }));
    const QList<QVariantList> deliveredRow { { QStringLiteral("Доставлено") } };
    QVERIFY(E2e::waitFor([&]() { return a->journalRows("SELECT statusesLast FROM outputMessages WHERE messageId = ?", { id }) == deliveredRow; },
                         5000));
    QVERIFY(a->workLogText().contains(QStringLiteral("Сообщение id: %1 полностью передано").arg(id)));
    QVERIFY(E2e::waitFor([&]() { return b->workLogText().contains(QStringLiteral("Сообщение полностью принято")); },
                         5000));
    QVERIFY2(E2e::waitFor([&]() { return endedIdle(*a) && endedIdle(*b); }, 20000),
             qPrintable(a->daemonLog()));
}

void tst_EndToEnd::relayThroughATransitAbonent()
{
    Station a = station("Alpha");
    Station b = station("Beta");
    Station c = station("Gamma");
    QVERIFY(a && b && c);
    QCOMPARE(a->configure({ b->asPeer(), { "Gamma", 0, "Beta" } }), QString());
    QCOMPARE(b->configure({ a->asPeer(), c->asPeer() }), QString());
    QCOMPARE(c->configure({ b->asPeer(), { "Alpha", 0, "Beta" } }), QString());
    const QString file = m_files.filePath("relayed.bin");
    QVERIFY(E2e::writeFile(file, 300000, 3));
    QVERIFY(startAll({ c.get(), b.get(), a.get() }));
    CClientWatch watch(*a);
    QVERIFY(watch.waitFor(QStringLiteral("Подключено к транспорту")));

    const QString id = a->send({ "Gamma" }, { file });
    const QString output = a->findMessage("output", id);
    QVERIFY(!output.isEmpty());
    const QString gamma = filtered("Gamma");
    // Handed to the transit node first, delivered through it afterwards.
    QVERIFY2(E2e::waitFor([&]() { return E2e::statusHistory(output, gamma).size() >= 3; }, DeliveryTimeout),
             qPrintable(b->daemonLog()));
    QCOMPARE(E2e::statusHistory(output, gamma), (QStringList { "1", "2 Beta", "3" }));
    // The operator hears of the delivery once, as for a direct abonent, and of the deletion.
    const QString changed = QStringLiteral("Сообщение %1 изменилось: ").arg(id);
    QVERIFY2(watch.waitFor(QStringLiteral("статус для 'Gamma': Доставлено")), qPrintable(watch.output()));
    QCOMPARE(a->client({ "delete", id }).exitCode, 0);
    QVERIFY2(watch.waitFor(changed + QStringLiteral("удалено")), qPrintable(watch.output()));
    watch.stop();
    QCOMPARE(watch.output().count(QStringLiteral("Доставлено")), 1);
    QVERIFY2(!watch.output().contains(QStringLiteral("Статус сообщения")), qPrintable(watch.output()));
    const QString input = c->findMessage("input", id);
    QVERIFY(!input.isEmpty());
    QCOMPARE(E2e::sha256(input + "/files/relayed.bin"), E2e::sha256(file));
    QCOMPARE(b->journalRows("SELECT receiverFiltered FROM transitMessages WHERE messageId = ?", { id }),
             (QList<QVariantList> { { gamma } }));
    QCOMPARE(b->findMessage("input", id), QString());
    QVERIFY2(E2e::waitFor([&]() { return b->messageFolders("transit").isEmpty(); }, 20000),
             qPrintable(b->messageFolders("transit").join(", ")));
}

// The line breaks while the attachment travels; the next call goes on from what the
// last matched hash check covered, so at most the blocks between two checks travel twice.
void tst_EndToEnd::brokenLineResumesAtTheReceiversPosition()
{
    const qint64 size = 12 << 20;
    const int blockKb = 64;
    Station a = station("Alpha");
    Station b = station("Beta");
    QVERIFY(a && b);
    // Either side may call; the message travels A -> B over whichever line is up.
    CWireProxy toB(b->linkPort());
    CWireProxy toA(a->linkPort());
    QVERIFY(toB.port() && toA.port());
    auto sent = [&toB, &toA]() { return toB.bytesForward() + toA.bytesBackward(); };
    QCOMPARE(a->configure({ { "Beta", toB.port(), QString() } }, { { "blockSizeKb", blockKb } }), QString());
    QCOMPARE(b->configure({ { "Alpha", toA.port(), QString() } }, { { "blockSizeKb", blockKb } }), QString());
    const QString file = m_files.filePath("resumed.bin");
    QVERIFY(E2e::writeFile(file, size, 5));
    QVERIFY(startAll({ b.get(), a.get() }));

    const QString id = a->send({ "Beta" }, { file });
    const QString output = a->findMessage("output", id);
    QVERIFY(!output.isEmpty());
    QVERIFY(E2e::waitFor([&]() { return sent() > size / 3; }, DeliveryTimeout, 5));
    toB.cutAll();
    toA.cutAll();
    QVERIFY2(sent() < size, "the transfer ended before the cut");
    QVERIFY2(E2e::waitFor([&]() { return delivered(output, "Beta"); }, DeliveryTimeout),
             qPrintable(a->daemonLog()));
    QVERIFY(toB.connectionCount() + toA.connectionCount() >= 2);
    const QString input = b->findMessage("input", id);
    QCOMPARE(E2e::sha256(input + "/files/resumed.bin"), E2e::sha256(file));
    // Frames, cards and the message record add a few KiB at most; a check follows every
    // 33rd frame at the default settings.
    const qint64 overhead = 64 * 1024;
    const qint64 betweenChecks = 33 * blockKb * 1024;
    QVERIFY2(sent() <= size + betweenChecks + overhead,
             qPrintable(QStringLiteral("%1 bytes sent for %2").arg(sent()).arg(size)));
}

void tst_EndToEnd::changedByteIsSentAgain_data()
{
    QTest::addColumn<QVariantMap>("settings");

    QTest::newRow("default settings") << QVariantMap();
    // The fastest settings check the link seldom: 1 MiB parts, a million frames between checks.
    QTest::newRow("fastest settings") << QVariantMap{ { "Details/transportProtocolInterval", 1 },
                                                      { "blockSizeKb", 4096 },
                                                      { "Details/transportProtocolNewMessagesCheckInterval", 50 },
                                                      { "Details/transportProtocolHashCheckCount", 1000000 } };
}

// The line changes one byte of the attachment on its way: the receiver's hash check
// fails, what no matched check covered is dropped, and the message arrives intact.
void tst_EndToEnd::changedByteIsSentAgain()
{
    QFETCH(QVariantMap, settings);
    const qint64 size = 8 << 20;
    Station a = station("Alpha");
    Station b = station("Beta");
    QVERIFY(a && b);
    CWireProxy toB(b->linkPort());
    QVERIFY(toB.port());
    toB.corruptForwardByte(3 << 20);
    QCOMPARE(a->configure({ { "Beta", toB.port(), QString() } }, settings), QString());
    // Only A calls, so every connection crosses the changing line: B's calls to A find
    // nobody listening.
    QCOMPARE(b->configure({ { "Alpha", freePort(), QString() } }, settings), QString());
    const QString file = m_files.filePath("changed.bin");
    QVERIFY(E2e::writeFile(file, size, 11));
    QVERIFY(startAll({ b.get(), a.get() }));

    const QString id = a->send({ "Beta" }, { file });
    const QString output = a->findMessage("output", id);
    QVERIFY(!output.isEmpty());
    QVERIFY2(E2e::waitFor([&]() { return delivered(output, "Beta"); }, DeliveryTimeout),
             qPrintable(b->workLogText().right(3000)));
    QVERIFY(toB.connectionCount() >= 2);
    QVERIFY(b->workLogText().contains("Ошибка сравнения хеш сумм. Канал не надежен. Разъединение."));
    QCOMPARE(E2e::sha256(b->findMessage("input", id) + "/files/changed.bin"), E2e::sha256(file));
}

// Messages sent while the connection that has just delivered one is still open travel
// on it: the sender places no new call. The recheck of the queue and the idle end are
// given the same interval, as the defaults do.
void tst_EndToEnd::messagesQueuedOnAnOpenConnectionGoOnIt_data()
{
    QTest::addColumn<int>("count");

    QTest::newRow("one message") << 1;
    QTest::newRow("eleven quick sends") << 11;
}

void tst_EndToEnd::messagesQueuedOnAnOpenConnectionGoOnIt()
{
    QFETCH(int, count);
    Station a = station("Alpha");
    Station b = station("Beta");
    QVERIFY(a && b);
    const QVariantMap idle = { { "Details/transportProtocolNothingToSendTimeout", 5000 },
                               { "Details/transportProtocolNewMessagesCheckInterval", 5000 } };
    QCOMPARE(a->configure({ b->asPeer() }, idle), QString());
    QCOMPARE(b->configure({ a->asPeer() }, idle), QString());
    const QString file = m_files.filePath("note.txt");
    QVERIFY(E2e::writeFile(file, 2000, 4));
    QVERIFY(startAll({ b.get(), a.get() }));

    const QString first = a->findMessage("output", a->send({ "Beta" }, { file }));
    QVERIFY(!first.isEmpty());
    QVERIFY2(E2e::waitFor([&]() { return delivered(first, "Beta"); }, DeliveryTimeout), qPrintable(a->daemonLog()));
    const QString call = QStringLiteral("Вызываем абонента 'Beta'");
    const int calls = a->workLogText().count(call);

    QStringList ids;
    QStringList outputs;
    for (int i = 0; i < count; ++i) {
        ids << a->send({ "Beta" }, { file });
        outputs << a->findMessage("output", ids.last());
    }
    QVERIFY(!outputs.contains(QString()));
    QVERIFY2(E2e::waitFor([&]() { return std::all_of(outputs.begin(), outputs.end(), [](const QString& output) {
                                      return delivered(output, "Beta"); }); },
                          DeliveryTimeout),
             qPrintable(a->daemonLog()));
    QCOMPARE(a->workLogText().count(call), calls);
    // Every message has its lines in both work logs, however many go within a minute,
    // between abonents without a key too: the bound on a peer's lines holds back floods.
    for (const QString& id : qAsConst(ids))
        QVERIFY2(a->workLogText().contains(QStringLiteral("Сообщение id: %1 полностью передано").arg(id)), qPrintable(id));
    const QString received = QStringLiteral("Сообщение полностью принято");
    QVERIFY2(E2e::waitFor([&]() { return b->workLogText().count(received) == count + 1; }, DeliveryTimeout),
             qPrintable(b->workLogText()));
}

QTEST_GUILESS_MAIN(tst_EndToEnd)
#include "tst_endtoend.moc"
