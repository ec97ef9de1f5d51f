// ormixRelay told to stop (SIGTERM) with work in flight: the sender in the middle of a
// delivery and the receiver in the middle of a reception, on a line gone silent, and
// the receiver writing its journal while a level's user holds the journal's lock; and
// told to stop while its start still waits to start the channels. Each
// ends with exit code 0 and no thread outliving its stop time (each would be logged),
// and loses nothing: started again, the message arrives intact. Run under the
// sanitizer build (docs/testing.md), the stop must leave no report either.
#include "cworkstation.h"
#include "cwireproxy.h"

#include "globalfiles.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

#include <memory>

namespace {

enum Phase { Delivery, Reception, JournalWrite };

const qint64 AttachmentSize = 4 << 20;
const int BlockKb = 16;
// The channel servers' stop time; the whole stop stays well within StopWait.
const int ServerStopTimeout = 3000;
const int StopWait = 30000;
const int JournalBusyWait = 60000;
const int StepTimeout = 60000;
const int DeliveryTimeout = 120000;

using Station = std::unique_ptr<CWorkstation>;

// What the daemon logs of a thread that outlived its stop time.
const QStringList LateThreadLines { QStringLiteral("не остановились вовремя"),
                                    QStringLiteral("не завершились вовремя"),
                                    QStringLiteral("Не удалось вовремя остановить поток IPC"),
                                    QStringLiteral("Поток журналов не завершился"),
                                    QStringLiteral("Поток не завершился при остановке") };

// A level's user holding the write lock of the station's journal of level 0.
class JournalLock
{
public:
    explicit JournalLock(const CWorkstation& station)
        : m_name(QStringLiteral("journal-lock"))
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        database.setDatabaseName(station.path(QStringLiteral("data/0/journals_2.2.db")));
        m_held = database.open() && QSqlQuery(database).exec(QStringLiteral("BEGIN EXCLUSIVE"));
    }
    ~JournalLock()
    {
        {
            QSqlDatabase database = QSqlDatabase::database(m_name, false);
            QSqlQuery(database).exec(QStringLiteral("ROLLBACK"));
            database.close();
        }
        QSqlDatabase::removeDatabase(m_name);
    }
    bool isHeld() const { return m_held; }

private:
    const QString m_name;
    bool m_held = false;
};

} // namespace

class tst_RelayStops : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void stopWithWorkInFlight_data();
    void stopWithWorkInFlight();
    void stopWhileTheStartWaits();

private:
    QTemporaryDir m_files;
};

void tst_RelayStops::initTestCase()
{
    QVERIFY(m_files.isValid());
    QVERIFY(E2e::writeFile(m_files.filePath("attachment.bin"), AttachmentSize, 51));
}

void tst_RelayStops::stopWithWorkInFlight_data()
{
    QTest::addColumn<int>("phase");

    QTest::newRow("sender during a delivery") << int(Delivery);
    QTest::newRow("receiver during a reception") << int(Reception);
    QTest::newRow("receiver during a journal write") << int(JournalWrite);
}

void tst_RelayStops::stopWithWorkInFlight()
{
    QFETCH(int, phase);

    Station alpha = std::make_unique<CWorkstation>(QStringLiteral("Alpha"));
    Station beta = std::make_unique<CWorkstation>(QStringLiteral("Beta"));
    QCOMPARE(alpha->install(), QString());
    QCOMPARE(beta->install(), QString());
    // Alpha calls Beta through the proxy only; Beta never calls.
    CWireProxy line(beta->linkPort());
    QVERIFY(line.port());
    // A wait for the journal's lock lasts as long as a statement may run.
    const QVariantMap settings { { QStringLiteral("blockSizeKb"), BlockKb },
                                 { QStringLiteral("Details/transportServerThreadStopTimeout"), ServerStopTimeout },
                                 { QStringLiteral("Details/journalBusyWait"), JournalBusyWait } };
    QCOMPARE(alpha->configure({ { QStringLiteral("Beta"), line.port(), QString() } }, settings), QString());
    QCOMPARE(beta->configure({ { QStringLiteral("Alpha"), freePort(), QString() } }, settings), QString());
    QVERIFY(beta->start() && alpha->start());

    const QString file = m_files.filePath("attachment.bin");
    const QString id = alpha->send({ QStringLiteral("Beta") }, { file });
    QVERIFY(!id.isEmpty());
    const qint64 part = phase == JournalWrite ? AttachmentSize : AttachmentSize / 4;
    std::unique_ptr<JournalLock> lock;
    if (phase == JournalWrite) {
        lock = std::make_unique<JournalLock>(*beta);
        QVERIFY(lock->isHeld());
    }
    QVERIFY2(E2e::waitFor([&]() { return beta->incompleteAttachmentBytes() >= part; }, StepTimeout), qPrintable(beta->daemonLog()));
    if (phase == JournalWrite) {
        // Complete, the message waits for the journal before it is placed; a moment lets
        // the wait for the lock begin.
        QTest::qWait(1000);
        QCOMPARE(beta->incompleteAttachmentBytes(), AttachmentSize);
    } else {
        line.setHeld(true);
    }

    CWorkstation& stopped = phase == Delivery ? *alpha : *beta;
    QVERIFY2(stopped.stop(StopWait), qPrintable(stopped.daemonLog()));
    QCOMPARE(stopped.exitCode(), 0);
    const QString log = stopped.logText();
    for (const QString& late : LateThreadLines)
        QVERIFY2(!log.contains(late), qPrintable(stopped.daemonLog()));

    lock.reset();
    line.setHeld(false);
    QVERIFY(stopped.start());
    const QString output = alpha->findMessage(QStringLiteral("output"), id);
    QVERIFY2(E2e::waitFor([&]() { return E2e::transmitState(output, Global::filteredName(QStringLiteral("Beta"))) == 1; },
                          DeliveryTimeout),
             qPrintable(alpha->daemonLog() + beta->daemonLog()));
    const QString input = beta->findMessage(QStringLiteral("input"), id);
    QCOMPARE(E2e::sha256(input + QStringLiteral("/files/attachment.bin")), E2e::sha256(file));
    QVERIFY(alpha->stop(StopWait) && beta->stop(StopWait));
    QCOMPARE(alpha->exitCode(), 0);
    QCOMPARE(beta->exitCode(), 0);
}

// The longest wait the start may have before the channels: a stop meanwhile ends it, and
// nothing of the start after it runs.
void tst_RelayStops::stopWhileTheStartWaits()
{
    CWorkstation alpha(QStringLiteral("Alpha"));
    QCOMPARE(alpha.install(), QString());
    const QVariantMap settings { { QStringLiteral("Details/transportChannelsStartDelay"), 10000 } };
    QCOMPARE(alpha.configure({ { QStringLiteral("Beta"), freePort(), QString() } }, settings), QString());
    QVERIFY2(alpha.start(), qPrintable(alpha.daemonLog()));
    QVERIFY2(alpha.stop(StopWait), qPrintable(alpha.daemonLog()));
    QCOMPARE(alpha.exitCode(), 0);
    const QString log = alpha.logText();
    QVERIFY(log.contains(QStringLiteral("Транспорт остановлен")));
    QVERIFY2(!log.contains(QStringLiteral("Запуск канала")), qPrintable(alpha.daemonLog()));
    for (const QString& late : LateThreadLines)
        QVERIFY2(!log.contains(late), qPrintable(alpha.daemonLog()));
}

QTEST_GUILESS_MAIN(tst_RelayStops)

#include "tst_relaystops.moc"
