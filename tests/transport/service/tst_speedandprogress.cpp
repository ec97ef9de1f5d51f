// Guards the speed measure and message progress: rates over the real length of the
// window, the zero report of a reset, and when progress is announced.
#include "_ctransportipcproxy.h"
#include "cmessageprogress.h"
#include "cspeedmeasure.h"
#include "ctestinstallation.h"

#include <QSignalSpy>
#include <QtTest>

class tst_SpeedAndProgress : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void speedOverWindowsOfDifferentLengths();
    void resetReportsZeroAtOnce();
    void progressAnnouncements();
    void progressWithoutTotalNeverNotifies();

private:
    std::unique_ptr<CTestInstallation> m_tree;
};

void tst_SpeedAndProgress::initTestCase()
{
    m_tree = std::make_unique<CTestInstallation>();
    // Speeds may be reported after 100 ms and progress after 300 ms; the sleeps below are chosen
    // around these intervals.
    m_tree->writeSetting(QStringLiteral("Details/transportSpeedUpdateTimeout"), 100);
    m_tree->writeSetting(QStringLiteral("Details/transportProgressUpdateTimeout"), 300);
}

void tst_SpeedAndProgress::speedOverWindowsOfDifferentLengths()
{
    CSpeedMeasure measure;
    QSignalSpy speed(_CTransportIpcProxy::instance(), &_CTransportIpcProxy::speed);
    // qSleep runs no event loop, so the report comes from inside addReceived once more than 100 ms
    // have passed since the window opened; both lengths exceed that, and the bounds are bytes
    // times 1000 over the longest and shortest timing, 30000 bytes over 150 ms giving 200000 per
    // second.
    for (const int windowMs : { 150, 450 }) {
        QElapsedTimer outer;
        outer.start();
        measure.addSended(30000); // the first byte opens the window
        QElapsedTimer inner;
        inner.start();
        QTest::qSleep(windowMs);
        const qint64 shortest = inner.elapsed();
        measure.addReceived(15000);
        const qint64 longest = outer.elapsed();

        QCOMPARE(speed.count(), 1);
        const int sended = speed.at(0).at(0).toInt();
        const int received = speed.at(0).at(1).toInt();
        QVERIFY2(sended >= 30000 * 1000 / longest && sended <= 30000 * 1000 / shortest, qPrintable(QString::number(sended)));
        QVERIFY(received >= 15000 * 1000 / longest && received <= 15000 * 1000 / shortest);
        // Cleared so each round checks exactly one report.
        speed.clear();
    }
}

void tst_SpeedAndProgress::resetReportsZeroAtOnce()
{
    CSpeedMeasure measure;
    measure.addSended(1000);
    QSignalSpy speed(_CTransportIpcProxy::instance(), &_CTransportIpcProxy::speed);
    // reset emits at once, one zero report per secrecy level, with the level as the third
    // argument.
    measure.reset();
    QCOMPARE(speed.count(), Global::SecrecyLevelCount);
    for (int level = 0; level < Global::SecrecyLevelCount; ++level)
        QCOMPARE(speed.at(level), (QVariantList{ 0, 0, level }));
}

void tst_SpeedAndProgress::progressAnnouncements()
{
    CMessageProgress progress;
    progress.clear();
    progress.setMessage(QStringLiteral("id"), 2);
    progress.setAbonentNames({ QStringLiteral("a") });
    progress.setTotalSize(1000);
    QSignalSpy announced(_CTransportIpcProxy::instance(), &_CTransportIpcProxy::messageProgress);

    // 100 of 1000 bytes is 10 percent. A change is announced only by a call with true made at
    // least one 300 ms interval after it; the call with false after 350 ms announces nothing.
    progress.addTransmitted(100, true);
    QCOMPARE(announced.count(), 0); // a change waits one interval
    QTest::qSleep(350);
    progress.addTransmitted(0, false);
    QCOMPARE(announced.count(), 0);
    progress.addTransmitted(0, true);
    QCOMPARE(announced.count(), 1);
    QCOMPARE(announced.at(0), (QVariantList{ QStringLiteral("id"), QStringList{ QStringLiteral("a") }, 10, false, 2 }));

    // With the percent unchanged, 350 ms is not enough; after 650 ms in all, more than two
    // intervals, the same 10 percent is announced again.
    QTest::qSleep(350);
    progress.addTransmitted(0, true);
    QCOMPARE(announced.count(), 1); // unchanged: again only after two intervals
    QTest::qSleep(300);
    progress.addTransmitted(0, true);
    QCOMPARE(announced.count(), 2);

    // 1500 bytes against a total of 1000 still give 100 percent, not more.
    progress.addTransmitted(1400, true);
    QCOMPARE(progress.percent(), 100);
    QTest::qSleep(350);
    progress.addTransmitted(0, true);
    QCOMPARE(announced.count(), 3);
    QCOMPARE(announced.at(2).at(2).toInt(), 100);
}

void tst_SpeedAndProgress::progressWithoutTotalNeverNotifies()
{
    CMessageProgress progress;
    QSignalSpy announced(_CTransportIpcProxy::instance(), &_CTransportIpcProxy::messageProgress);
    // Without setTotalSize the percent stays -1 and nothing is announced, even after more than two
    // intervals.
    progress.addTransmitted(500, true);
    QTest::qSleep(700);
    progress.addTransmitted(500, true);
    QCOMPARE(announced.count(), 0);
    QCOMPARE(progress.percent(), -1);
}

QTEST_GUILESS_MAIN(tst_SpeedAndProgress)
#include "tst_speedandprogress.moc"
