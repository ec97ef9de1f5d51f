// Guards the secrecy level a process derives from the data trees it may write.
#include "ctestinstallation.h"
#include "globalfiles.h"
#include "globallevels.h"

#include <QtTest>

class tst_SecrecyLevel : public QObject
{
    Q_OBJECT

private slots:
    void firstUsableLevelIsTheCurrentOne_data();
    void firstUsableLevelIsTheCurrentOne();
    void accessCheckLeavesNothing();
};

void tst_SecrecyLevel::firstUsableLevelIsTheCurrentOne_data()
{
    QTest::addColumn<QList<int>>("denied");
    QTest::addColumn<int>("expected");

    QTest::newRow("all writable") << QList<int>() << 0;
    QTest::newRow("levels 0 and 1 denied") << QList<int> { 0, 1 } << 2;
    QTest::newRow("only level 3 writable") << QList<int> { 0, 1, 2 } << 3;
    QTest::newRow("none writable") << QList<int> { 0, 1, 2, 3 } << 0;
}

void tst_SecrecyLevel::firstUsableLevelIsTheCurrentOne()
{
    QFETCH(QList<int>, denied);
    QFETCH(int, expected);

    CTestInstallation tree;
    // A plain file where a level's folder belongs denies that level, even to root.
    for (int level : denied) {
        QFile blocker(tree.path(QStringLiteral("data/%1").arg(level)));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    if (denied.size() == 4)
        QTest::ignoreMessage(QtCriticalMsg, "Global: Error! Can not get current secrecy level.");
    QCOMPARE(Global::currentSecrecyLevel(), expected);
}

void tst_SecrecyLevel::accessCheckLeavesNothing()
{
    CTestInstallation tree;
    const QDir level(tree.path(QStringLiteral("data/2")));
    QVERIFY(Global::checkLevelAccess(2));
    QVERIFY(level.exists());
    QCOMPARE(level.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    // Made with the configured folder permissions, not with the umask's mode.
    QCOMPARE(int(QFileInfo(level.absolutePath()).permissions()) & 0xF0FF, 0x7770 & 0xF0FF);
}

QTEST_GUILESS_MAIN(tst_SecrecyLevel)
#include "tst_secrecylevel.moc"
