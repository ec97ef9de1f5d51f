// Guards the journal thread: callers in several threads each wait for their own call,
// calls that cannot be carried into the thread fail instead of hanging, shutdown waits
// for a call in progress instead of destroying a running thread, and a queued line
// reaches the journal before any later call, after its delay or at the stop; a stop
// whose last commit failed leaves no mark of an orderly stop.
#include "ccleanstop.h"
#include "cjournalfixture.h"
#include "crelayrecord.h"
#include "cjournalsmanager.h"
#include "csettings.h"
#include "ctransportjournals.h"

#include <QSemaphore>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>

namespace {

// Upper bound in milliseconds for every thread wait and QTRY poll in this file; it is large so
// that slow machines pass, yet a hang still ends the test instead of blocking it forever.
const int WaitLimit = 60000;

} // namespace

class tst_JournalThread : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void callsBeforeOpenFailAtOnce();
    void openRunsTheJournalsInTheThread();
    void twoThreadsWritingAtOnceBothSeeTheirRows();
    void haveInputMessageReceived_data();
    void haveInputMessageReceived();
    void callFromTheJournalThreadIsRefused();
    void deleteInstanceWhenIdleIsQuick();
    void deleteInstanceWaitsForARunningCall();
    void queuedLinesReachTheJournal_data();
    void queuedLinesReachTheJournal();
    void queuedReceivedRowCountsAndIsToldWhenCommitted();
    void failedLastCommitLeavesNoMark_data();
    void failedLastCommitLeavesNoMark();

private:
    // Builds a connection name from the test function, the data row and a suffix, e.g.
    // "haveInputMessageReceived_recorded_reader", so readers opened in different tests, rows or
    // threads never share a name.
    QString connection(const QString& suffix) const
    {
        return QStringLiteral("%1_%2_%3").arg(QLatin1String(QTest::currentTestFunction()),
                                              QLatin1String(QTest::currentDataTag()), suffix);
    }

    // Fresh installation per test: made in init and dropped in cleanup only after both journal
    // singletons are gone.
    std::unique_ptr<CTestInstallation> m_tree;
};

void tst_JournalThread::init()
{
    // Every test starts from a new installation tree, so no rows or settings carry over between
    // tests or data rows.
    m_tree = std::make_unique<CTestInstallation>();
    QVERIFY(m_tree->isValid());
}

void tst_JournalThread::cleanup()
{
    // The facade is deleted before the manager it runs, and both before the installation whose
    // files they use; a test that already deleted the facade gets a fresh one deleted here.
    CTransportJournals::deleteInstance();
    CJournalsManager::deleteInstance();
    m_tree.reset();
}

// Without open() no journal thread runs, so calls must fail at once instead of waiting, and the
// log must name the refused call.
void tst_JournalThread::callsBeforeOpenFailAtOnce()
{
    const COrmixMessage message = journalMessage(QStringLiteral("m1"), 0, threeReceivers(), QDateTime::currentDateTime());
    QVERIFY(!CTransportJournals::instance()->addInputMessage(message, QDateTime::currentDateTime()));
    // ok starts true so that the check below proves the call cleared it.
    bool ok = true;
    QVERIFY(!CTransportJournals::instance()->haveInputMessageReceived(QStringLiteral("m1"), 0, &ok));
    QVERIFY(!ok);
    QVERIFY(journalLogText(*m_tree).contains(QStringLiteral("Поток журналов не запущен, вызов addInputMessage не выполнен")));
}

void tst_JournalThread::openRunsTheJournalsInTheThread()
{
    QVERIFY(CTransportJournals::instance()->open());
    // After open() the manager lives in a thread other than the test's own.
    QVERIFY(CJournalsManager::instance()->thread() != QThread::currentThread());
    const COrmixMessage message = journalMessage(QStringLiteral("m1"), 2, threeReceivers(), QDateTime::currentDateTime());
    QVERIFY(CTransportJournals::instance()->addTransitMessage(message, QDateTime::currentDateTime(), QStringLiteral("Узел"),
                                                              { QStringLiteral("пункта"), QStringLiteral("пунктв") }));
    QVERIFY(CTransportJournals::instance()->addTransitMessageStatus(QStringLiteral("m1"), 2, QStringLiteral("пунктв"),
                                                                    QDateTime::currentDateTime(),
                                                                    CMessageStatusModel::Delivered, QString()));
    QVERIFY(CTransportJournals::instance()->addOutputMessageStatus(QStringLiteral("m1"), 2, QStringLiteral("пунктв"),
                                                                   QDateTime::currentDateTime(),
                                                                   CMessageStatusModel::Delivered, QString()));
    QVERIFY(CTransportJournals::instance()->addOutputMessageStatus({ &message }, QDateTime::currentDateTime(),
                                                                   CMessageStatusModel::Delivered, QString()));
    CJournalReader reader(*m_tree, 2, connection(QStringLiteral("reader")));
    // Two transit rows, one per receiver named in addTransitMessage; only пунктв got the delivered
    // status, so пункта keeps its first status. The reader opens level 2, the level the message
    // was made at.
    QCOMPARE(reader.rows(QStringLiteral("SELECT receiverFiltered, statusesLast FROM transitMessages ORDER BY id")),
             (QList<QVariantList>{ { QStringLiteral("пункта"), QStringLiteral("Получено") },
                                   { QStringLiteral("пунктв"), QStringLiteral("Доставлено") } }));
}

// Two threads call the facade at the same time; each call must return only after its own update is
// in the file, and no update may be lost or applied twice.
void tst_JournalThread::twoThreadsWritingAtOnceBothSeeTheirRows()
{
    QVERIFY(CTransportJournals::instance()->open());
    // 40 messages per thread, so 80 rows are expected in all.
    const int perThread = 40;
    // Holds both writers until both are started, so their calls overlap instead of running one
    // after the other.
    QSemaphore start;
    std::atomic_int confirmed { 0 };
    QStringList failures[2];
    std::unique_ptr<QThread> writers[2];
    for (int k = 0; k < 2; ++k) {
        const QString readerName = connection(QString::number(k));
        // k and readerName are captured by value; everything else by reference, which stays valid
        // because the test waits for both threads before leaving. Each thread opens its own reader
        // under its own connection name.
        writers[k].reset(QThread::create([&, k, readerName] {
            CJournalReader reader(*m_tree, 1, readerName);
            start.acquire();
            for (int i = 0; i < perThread; ++i) {
                const COrmixMessage message = journalMessage(QStringLiteral("t%1-%2").arg(k).arg(i), 1, threeReceivers(),
                                                             QDateTime::currentDateTime());
                // If either call fails the message is recorded as not written and its read is
                // skipped.
                if (!CTransportJournals::instance()->addInputMessage(message, QDateTime::currentDateTime())
                    || !CTransportJournals::instance()->addInputMessageStatus({ &message }, QDateTime::currentDateTime(),
                                                                              CMessageStatusModel::Viewed, QString())) {
                    failures[k] << message.messageId + QStringLiteral(" not written");
                    continue;
                }
                // The call has returned, so its update must already be in the file.
                const QString last = reader.value(QStringLiteral("SELECT statusesLast FROM inputMessages WHERE messageId = ?"),
                                                  { message.messageId }).toString();
                if (last == QStringLiteral("Просмотрено"))
                    ++confirmed;
                else
                    failures[k] << message.messageId + QStringLiteral(" reads '%1'").arg(last);
            }
        }));
        writers[k]->start();
    }
    // Releases both writers at once.
    start.release(2);
    for (auto& writer : writers)
        QVERIFY(writer->wait(WaitLimit));
    // Compared with an empty list so that any failed message id appears in the test output.
    QCOMPARE(failures[0], QStringList());
    QCOMPARE(failures[1], QStringList());
    QCOMPARE(confirmed.load(), 2 * perThread);

    // Each status was appended exactly once: no update was lost or run twice.
    CJournalReader reader(*m_tree, 1, connection(QStringLiteral("main")));
    QCOMPARE(reader.value(QStringLiteral("SELECT count(*) FROM inputMessages")).toInt(), 2 * perThread);
    // Counts rows whose statuses hold the created and then the viewed line with exactly one
    // newline, i.e. two lines; a status applied twice would add a third line and drop the row from
    // the count.
    QCOMPARE(reader.value(QStringLiteral("SELECT count(*) FROM inputMessages WHERE statuses LIKE '%Создано%Просмотрено%' "
                                         "AND length(statuses) - length(replace(statuses, char(10), '')) = 1"))
                 .toInt(),
             2 * perThread);
}

void tst_JournalThread::haveInputMessageReceived_data()
{
    // level is the level asked about, received the expected answer, answered the expected value of
    // ok.
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("received");
    QTest::addColumn<bool>("answered");
    // The message is added at level 0, so asking at level 0 finds it.
    QTest::newRow("recorded") << 0 << true << true;
    // Level 1 is open but holds no m1: the answer is false while ok stays true.
    QTest::newRow("not recorded") << 1 << false << true;
    // Level 3 is blocked before open(), so a question there cannot be answered and ok is false.
    QTest::newRow("level not open") << 3 << false << false;
}

void tst_JournalThread::haveInputMessageReceived()
{
    QFETCH(int, level);
    QFETCH(bool, received);
    QFETCH(bool, answered);
    QVERIFY(blockLevel(*m_tree, 3));
    QVERIFY(CTransportJournals::instance()->open());
    const COrmixMessage message = journalMessage(QStringLiteral("m1"), 0, threeReceivers(), QDateTime::currentDateTime());
    QVERIFY(CTransportJournals::instance()->addInputMessage(message, QDateTime::currentDateTime()));
    // ok starts opposite to the expected value, so the compare proves that the call set it.
    bool ok = !answered;
    QCOMPARE(CTransportJournals::instance()->haveInputMessageReceived(QStringLiteral("m1"), level, &ok), received);
    QCOMPARE(ok, answered);
}

void tst_JournalThread::callFromTheJournalThreadIsRefused()
{
    QVERIFY(CTransportJournals::instance()->open());
    const COrmixMessage message = journalMessage(QStringLiteral("m1"), 0, threeReceivers(), QDateTime::currentDateTime());
    QVERIFY(CTransportJournals::instance()->addInputMessage(message, QDateTime::currentDateTime()));

    // A listener that reacts to an update runs in the journal thread; its own journal
    // call would wait for itself.
    bool innerOk = true;
    bool innerReceived = true;
    int calls = 0;
    // DirectConnection runs the lambda in the thread that emits wasUpdate, the journal thread; the
    // call inside must be refused instead of waiting on the thread that runs it.
    connect(
        CJournalsManager::instance(), &CJournalsManager::wasUpdate, this,
        [&](MessageDirType) {
            ++calls;
            innerReceived = CTransportJournals::instance()->haveInputMessageReceived(QStringLiteral("m1"), 0, &innerOk);
        },
        Qt::DirectConnection);
    QVERIFY(CTransportJournals::instance()->addInputMessageStatus({ &message }, QDateTime::currentDateTime(),
                                                                  CMessageStatusModel::Viewed, QString()));
    // One status call gives exactly one update signal, so the refused call ran exactly once.
    QCOMPARE(calls, 1);
    QVERIFY(!innerReceived);
    QVERIFY(!innerOk);
    QVERIFY(journalLogText(*m_tree).contains(
        QStringLiteral("Вызов haveInputMessageReceived из самого потока журналов не выполнен")));
}

void tst_JournalThread::deleteInstanceWhenIdleIsQuick()
{
    QVERIFY(CTransportJournals::instance()->open());
    CTransportJournals::deleteInstance();
    // Stopping an idle thread must finish within its wait, so the timeout message must not appear.
    QVERIFY(!journalLogText(*m_tree).contains(QStringLiteral("Поток журналов не завершился")));

    // A fresh facade does not run until it is opened, then serves again.
    bool ok = true;
    // instance() now makes a new facade that is not yet opened, so the call fails and clears ok.
    CTransportJournals::instance()->haveInputMessageReceived(QStringLiteral("m1"), 0, &ok);
    QVERIFY(!ok);
    QVERIFY(CTransportJournals::instance()->open());
    // ok is still false from the call above, so true here proves this call set it.
    CTransportJournals::instance()->haveInputMessageReceived(QStringLiteral("m1"), 0, &ok);
    QVERIFY(ok);
}

void tst_JournalThread::deleteInstanceWaitsForARunningCall()
{
    // The call waits for the lock longer than the stop waits for the thread.
    m_tree->writeSetting(QStringLiteral("Details/journalBusyWait"), 5000);
    // Drops the shared settings so that the value just written takes effect on open().
    CSettings::resetShared();
    QVERIFY(CTransportJournals::instance()->open());
    CJournalReader locker(*m_tree, 0, connection(QStringLiteral("locker")));
    // An exclusive transaction on level 0 makes the journal thread's write wait for the lock.
    QVERIFY(locker.exec(QStringLiteral("BEGIN EXCLUSIVE")));

    const COrmixMessage message = journalMessage(QStringLiteral("m1"), 0, threeReceivers(), QDateTime::currentDateTime());
    std::atomic_bool written { false };
    std::unique_ptr<QThread> caller(QThread::create([&] {
        written = CTransportJournals::instance()->addInputMessage(message, QDateTime::currentDateTime());
    }));
    caller->start();
    QThread::msleep(300); // the call now waits for the lock inside the journal thread

    std::atomic_bool stopped { false };
    // deleteInstance runs in a thread of its own because it blocks until the running call ends.
    std::unique_ptr<QThread> stopper(QThread::create([&] {
        CTransportJournals::deleteInstance();
        stopped = true;
    }));
    stopper->start();
    // 900 ms is past the 500 ms stop wait: the stop has given up waiting for the thread, yet it
    // must not have returned while the call is still running.
    QThread::msleep(900);
    QVERIFY(!stopped);
    // Releasing the lock lets the waiting call write its row, after which the stop completes.
    QVERIFY(locker.exec(QStringLiteral("COMMIT")));

    QVERIFY(caller->wait(WaitLimit));
    QVERIFY(stopper->wait(WaitLimit));
    QVERIFY(written);
    QVERIFY(journalLogText(*m_tree).contains(QStringLiteral("Поток журналов не завершился за 500 мс")));
    // The row was written exactly once despite the timeout.
    QCOMPARE(locker.value(QStringLiteral("SELECT count(*) FROM inputMessages")).toInt(), 1);
}

QTEST_GUILESS_MAIN(tst_JournalThread)
void tst_JournalThread::queuedLinesReachTheJournal_data()
{
    // by names what carries the queued lines into the journal: a later synchronous call, the
    // queue's own delay, or stopping the thread.
    QTest::addColumn<QString>("by");
    QTest::newRow("a later call") << QStringLiteral("call");
    QTest::newRow("the delay") << QStringLiteral("delay");
    QTest::newRow("the stop") << QStringLiteral("stop");
}

void tst_JournalThread::queuedLinesReachTheJournal()
{
    QFETCH(QString, by);
    QVERIFY(CTransportJournals::instance()->open());
    std::unique_ptr<CJournalReader> readers[2];
    for (int level : { 0, 1 }) {
        // One reader per level; each inserts an output row so the queued statuses have a row to
        // append to.
        readers[level] = std::make_unique<CJournalReader>(*m_tree, level, connection(QString::number(level)));
        QVERIFY(readers[level]->exec(QStringLiteral(
            "INSERT INTO outputMessages (messageId, receiverFiltered, dtCreated, sender, receiver, statuses, statusesLast, "
            "attachesCount, priority) VALUES ('m%1', 'пункта', '2024-03-01T10:00:00', 'Центр', 'Пункт А', 'создано', "
            "'Создано', 0, 1)").arg(level)));
    }
    // A fixed time makes the expected lines exact; it appears as "02.03.2024 11:00:01" in them.
    const QDateTime time(QDate(2024, 3, 2), QTime(11, 0, 1));
    // Queue calls return without waiting; nothing is in the file until one of the three triggers
    // below.
    CTransportJournals::instance()->queueOutputMessageStatus(QStringLiteral("m0"), 0, QStringLiteral("пункта"), time,
                                                             CMessageStatusModel::Delivered, QString());
    CTransportJournals::instance()->queueOutputMessageStatus(QStringLiteral("m1"), 1, QStringLiteral("пункта"), time,
                                                             CMessageStatusModel::SentToTransit, QStringLiteral("Узел"));
    if (by == QLatin1String("call")) {
        bool ok = false;
        // A synchronous call must flush the queued lines first; both levels are checked
        // afterwards, including level 1, which this call does not ask about.
        CTransportJournals::instance()->haveJournaledMessage(QStringLiteral("m0"), 0, &ok);
        QVERIFY(ok);
    } else if (by == QLatin1String("stop")) {
        // Stopping the thread writes what is still queued.
        CTransportJournals::deleteInstance();
    }
    const QString select = QStringLiteral("SELECT statuses FROM outputMessages");
    const QString line0 = QStringLiteral("создано\n02.03.2024 11:00:01\tДоставлено\t ");
    // The transit status line carries the node name passed to the queue call in parentheses.
    const QString line1 = QStringLiteral("создано\n02.03.2024 11:00:01\tОтправлено узлу транзита (Узел)\t ");
    if (by == QLatin1String("delay"))
        QTRY_COMPARE_WITH_TIMEOUT(readers[1]->value(select).toString(), line1, WaitLimit);
    QCOMPARE(readers[0]->value(select).toString(), line0);
    QCOMPARE(readers[1]->value(select).toString(), line1);
}

// A queued row answers the look-up of the same id at once; what waits for its commit
// runs once the row is in the journal.
void tst_JournalThread::queuedReceivedRowCountsAndIsToldWhenCommitted()
{
    QVERIFY(CTransportJournals::instance()->open());
    const COrmixMessage message = journalMessage(QStringLiteral("m5"), 1, threeReceivers(), QDateTime::currentDateTime());
    std::atomic_bool told { false };
    std::atomic_bool rowThen { false };
    // The callback runs once the row is committed; it asks the manager directly, which must then
    // find the row.
    CTransportJournals::instance()->queueReceivedInputMessage(message, QDateTime::currentDateTime(), [&] {
        rowThen = CJournalsManager::instance()->haveInputMessageReceived(QStringLiteral("m5"), 1);
        told = true;
    });
    bool ok = false;
    // The queued row answers at level 1 at once, before any commit.
    QVERIFY(CTransportJournals::instance()->haveInputMessageReceived(QStringLiteral("m5"), 1, &ok));
    QVERIFY(ok);
    // At level 0 there is no such row: false with ok true.
    QVERIFY(!CTransportJournals::instance()->haveInputMessageReceived(QStringLiteral("m5"), 0, &ok));
    QVERIFY(ok);
    // Waits for the commit to run the callback.
    QTRY_VERIFY_WITH_TIMEOUT(told, WaitLimit);
    QVERIFY(rowThen);
    CJournalReader reader(*m_tree, 1, connection(QStringLiteral("reader")));
    QCOMPARE(reader.value(QStringLiteral("SELECT statusesLast FROM inputMessages WHERE messageId = 'm5'")).toString(),
             QStringLiteral("Получено"));
}

void tst_JournalThread::failedLastCommitLeavesNoMark_data()
{
    // locked: whether another connection holds the level-1 journal while the thread stops.
    QTest::addColumn<bool>("locked");
    QTest::newRow("the commit goes through") << false;
    QTest::newRow("another connection holds the journal") << true;
}

// The rows queued last are committed as the journal thread ends; when another connection
// holds the journal meanwhile, the row is not written, and the stop must not vouch for
// what the run wrote: no mark, and the log says why.
void tst_JournalThread::failedLastCommitLeavesNoMark()
{
    QFETCH(bool, locked);
    // A busy wait of 0 makes the final commit fail at once on a locked journal instead of waiting
    // for it.
    m_tree->writeSetting(QStringLiteral("Details/journalBusyWait"), 0);
    CTransportJournals* journals = CTransportJournals::instance();
    QVERIFY(journals->open());
    CJournalReader holder(*m_tree, 1, connection(QStringLiteral("holder")));
    // The exclusive transaction is taken only in the locked row; the other row skips it.
    QVERIFY(!locked || holder.exec(QStringLiteral("BEGIN EXCLUSIVE")));
    const COrmixMessage message = journalMessage(QStringLiteral("m6"), 1, threeReceivers(), QDateTime::currentDateTime());
    std::atomic_bool told { false };
    journals->queueReceivedInputMessage(message, QDateTime::currentDateTime(), [&] { told = true; });
    // stop() returns true in both rows; only the commit result differs.
    QVERIFY(journals->stop());
    QVERIFY(told); // the message is on disk whatever the journal holds
    // committedAll, the clean-stop mark and the clean.stop file all follow whether the last commit
    // went through.
    QCOMPARE(journals->committedAll(), !locked);
    QCOMPARE(CCleanStop::mark(*journals), !locked);
    QCOMPARE(QFile::exists(CRelayRecord::path("clean.stop")), !locked);
    QCOMPARE(journalLogText(*m_tree).contains(QStringLiteral("Отметка упорядоченной остановки не оставлена (не все строки журналов сохранены)")),
             locked);
    // Rolling back releases the lock taken above.
    QVERIFY(!locked || holder.exec(QStringLiteral("ROLLBACK")));
}

#include "tst_journalthread.moc"
