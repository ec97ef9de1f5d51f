// ormixClient finds an output message by its id without reading every record: by the
// time its id begins with, among neighbours that writers racing for numbers may have
// swapped, and by reading them all only for an id of another form.
#include "coutputmessages.h"
#include "cmessage.h"
#include "ctestinstallation.h"
#include "globalpaths.h"

#include <QtTest>

namespace {

const int FolderCount = 40;

// The form a saved record's id takes: its time "zzzssmmhhyyMMdd", then ten digits.
QString timedId(int second)
{
    const QDateTime time(QDate(2026, 12, 14), QTime(3, 0).addSecs(second * 7));
    return time.toString(QStringLiteral("zzzssmmhhyyMMdd")) + QStringLiteral("%1").arg(second, 10, 10, QLatin1Char('0'));
}

QString writeFolder(int number, const QString& id)
{
    const QDir folder(Global::outputMessagesDir(0).absoluteFilePath(QStringLiteral("%1").arg(number, 8, 10, QLatin1Char('0'))));
    CMessage message;
    message.messageId = id;
    message.receivers = { { QStringLiteral("Beta"), QStringLiteral("beta") } };
    return message.save(folder).isEmpty() ? folder.absolutePath() : QString();
}

} // namespace

class tst_OutputMessages : public QObject
{
    Q_OBJECT

private slots:
    void findByIdPassesFoldersWithoutARecord_data();
    void findByIdPassesFoldersWithoutARecord();
};

void tst_OutputMessages::findByIdPassesFoldersWithoutARecord_data()
{
    QTest::addColumn<QStringList>("ids");   // of the folders 1, 2, ... in that order
    QTest::addColumn<QString>("sought");
    QTest::addColumn<int>("expected");      // the folder's number, 0 for none

    QStringList inOrder;
    for (int i = 0; i < FolderCount; ++i)
        inOrder << timedId(i);
    QTest::newRow("oldest") << inOrder << inOrder.first() << 1;
    QTest::newRow("newest") << inOrder << inOrder.last() << FolderCount;
    QTest::newRow("middle") << inOrder << inOrder.at(17) << 18;
    QTest::newRow("unknown id") << inOrder << timedId(FolderCount + 5) << 0;

    QStringList raced = inOrder;
    raced.swapItemsAt(20, 23);
    QTest::newRow("numbers taken out of order") << raced << raced.at(20) << 21;

    QStringList unreadable = inOrder;
    unreadable[19] = QString(); // no record at all
    QTest::newRow("a folder without a record on the way") << unreadable << inOrder.at(20) << 21;

    QStringList foreign = inOrder;
    foreign[5] = QStringLiteral("not-a-time-id");
    QTest::newRow("an id of another form") << foreign << foreign.at(5) << 6;

    QStringList stray = inOrder;
    stray[2] = timedId(FolderCount + 9); // a record saved long after its number was taken
    QTest::newRow("far out of order") << stray << stray.at(2) << 3;
}

void tst_OutputMessages::findByIdPassesFoldersWithoutARecord()
{
    QFETCH(QStringList, ids);
    QFETCH(QString, sought);
    QFETCH(int, expected);
    CTestInstallation tree;
    tree.activate();
    QStringList folders;
    for (int i = 0; i < ids.size(); ++i) {
        if (ids.at(i).isEmpty()) {
            folders << Global::outputMessagesDir(0).absoluteFilePath(QStringLiteral("%1").arg(i + 1, 8, 10, QLatin1Char('0')));
            QVERIFY(QDir().mkpath(folders.last()));
            continue;
        }
        folders << writeFolder(i + 1, ids.at(i));
        QVERIFY(!folders.last().isEmpty());
    }
    QCOMPARE(COutputMessages::find(sought), expected > 0 ? folders.at(expected - 1) : QString());
}

QTEST_GUILESS_MAIN(tst_OutputMessages)

#include "tst_outputmessages.moc"
