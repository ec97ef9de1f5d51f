// Guards the numbering of message folders and task files: names continue after what
// is on disk, never repeat in a process, and stay distinct under concurrent callers.
#include "ctestinstallation.h"
#include "globalfiles.h"

#include <QSet>
#include <QtTest>

#include <thread>

namespace {

// Makes an empty file called name in dir, so that it takes up a number the same way a folder
// would. A failed open makes QVERIFY return only from this helper. The calling test is still
// marked as failed, but it carries on to its next step.
void touch(const QDir& dir, const QString& name)
{
    QFile file(dir.filePath(name));
    QVERIFY(file.open(QIODevice::WriteOnly));
}

} // namespace

// Each test slot builds its own CTestInstallation, so no slot sees the names another slot left on
// disk. QtTest feeds the rows of each _data slot to the slot of the same name without the suffix.
class tst_Numbering : public QObject
{
    Q_OBJECT

private slots:
    void folderNames_data();
    void folderNames();
    void folderNamesExhausted();
    void numberedFoldersOnly();
    void taskNames_data();
    void taskNames();
    void taskNamesExhausted();
    void concurrentCallersGetDistinctNames();
};

// Each row gives the folders and files to create first, then the names that two nextDirName calls
// in a row must return. In the second row, only 00000003 and 00000007 have exactly eight digits,
// so "zzz" and the nine-digit "123456789" are skipped and the next name is 00000008.
void tst_Numbering::folderNames_data()
{
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("expected"); // two calls in a row

    QTest::newRow("empty") << QStringList() << QStringList() << QStringList { "00000001", "00000002" };
    QTest::newRow("after the last eight-digit folder")
        << QStringList { "00000003", "00000007", "zzz", "123456789" } << QStringList()
        << QStringList { "00000008", "00000009" };
    // The file 00000008 blocks its name just as a folder would, so after folder 00000007 the next
    // free name is 00000009.
    QTest::newRow("a file takes the name too") << QStringList { "00000007" } << QStringList { "00000008" }
                                               << QStringList { "00000009", "00000010" };
}

void tst_Numbering::folderNames()
{
    QFETCH(QStringList, folders);
    QFETCH(QStringList, files);
    QFETCH(QStringList, expected);

    CTestInstallation tree;
    QDir dir(tree.path(QStringLiteral("data/0/messages/output")));
    // Creates the output folder and its parents, so that even the "empty" row calls nextDirName on
    // a folder that exists.
    QVERIFY(dir.mkpath(QStringLiteral(".")));
    for (const QString& name : folders)
        QVERIFY(dir.mkdir(name));
    for (const QString& name : files)
        touch(dir, name);
    QCOMPARE(Global::nextDirName(dir), expected.at(0));
    // The counter moves on even when the folder was never made.
    QCOMPARE(Global::nextDirName(dir), expected.at(1));
}

// The folder 00000001 plus the files 00000002 to 00000101 make 101 taken names, and with those
// nextDirName gives up with an empty string. Once 00000050 is deleted, that gap is handed out
// again, so the search does not only count upward from the highest name.
void tst_Numbering::folderNamesExhausted()
{
    CTestInstallation tree;
    QDir dir(tree.path(QStringLiteral("data/0/messages/input")));
    QVERIFY(dir.mkpath(QStringLiteral("00000001")));
    // Pads n with zeros to eight decimal digits, so 2 becomes "00000002".
    for (int n = 2; n <= 101; ++n)
        touch(dir, QStringLiteral("%1").arg(n, 8, 10, QLatin1Char('0')));
    QCOMPARE(Global::nextDirName(dir), QString());
    QVERIFY(dir.remove(QStringLiteral("00000050")));
    QCOMPARE(Global::nextDirName(dir), QStringLiteral("00000050"));
}

// Files, other names, hidden staging folders and links are not message folders: a link
// to a folder is never followed below data/.
void tst_Numbering::numberedFoldersOnly()
{
    CTestInstallation tree;
    QDir dir(tree.path(QStringLiteral("data/0/messages/output")));
    QVERIFY(dir.mkpath(QStringLiteral(".")));
    // Of these names only "00000010" and "00000002" are exactly eight digits. The others are too
    // short, too long, made of letters, signed or hidden.
    for (const char* name : { "00000010", "00000002", "1234567", "123456789", "abcdefgh", "+0000003", ".ormixClient-0a" })
        QVERIFY(dir.mkdir(QLatin1String(name)));
    touch(dir, QStringLiteral("00000005"));
    // 00000007 is a link to the folder 00000010, and it is still left out.
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("00000010")), dir.filePath(QStringLiteral("00000007"))));
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("00000005")), dir.filePath(QStringLiteral("00000008"))));
    // The numbers come back in ascending order, even though 00000010 was made before 00000002.
    QCOMPARE(Global::numberedDirNumbers(dir), (QVector<quint32> { 2, 10 }));
    // A folder that does not exist gives an empty list, not an error.
    QCOMPARE(Global::numberedDirNumbers(QDir(tree.path(QStringLiteral("missing")))), QVector<quint32>());
}

void tst_Numbering::taskNames_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("empty") << QStringList() << QStringList { "00000001.task", "00000002.task" };
    // The ".txt" file is ignored even though 99 is larger, so the next name follows 41 and is
    // 00000042.task.
    QTest::newRow("after the last task") << QStringList { "00000002.task", "00000041.task", "00000099.txt" }
                                         << QStringList { "00000042.task", "00000043.task" };
    // "zz.task" is the last name. It is not a number, so it counts as 0 and the sequence starts
    // again at 00000001.task.
    QTest::newRow("a name that is no number counts as 0")
        << QStringList { "00000041.task", "zz.task" } << QStringList { "00000001.task", "00000002.task" };
}

void tst_Numbering::taskNames()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, expected);

    CTestInstallation tree;
    QDir dir(tree.path(QStringLiteral("data/0/tasks/toTransport")));
    QVERIFY(dir.mkpath(QStringLiteral(".")));
    for (const QString& name : files)
        touch(dir, name);
    QCOMPARE(Global::nextTaskFileName(dir), expected.at(0));
    // No file was created for the first name, yet the second call must still move on by one.
    QCOMPARE(Global::nextTaskFileName(dir), expected.at(1));
}

void tst_Numbering::taskNamesExhausted()
{
    CTestInstallation tree;
    QDir dir(tree.path(QStringLiteral("data/1/tasks/toInterface")));
    QVERIFY(dir.mkpath(QStringLiteral(".")));
    // The last name is no number, so the search starts at 1 and finds 1..99 taken.
    touch(dir, QStringLiteral("zz.task"));
    for (int n = 1; n <= 99; ++n)
        touch(dir, QStringLiteral("%1.task").arg(n, 8, 10, QLatin1Char('0')));
    const QString name = Global::nextTaskFileName(dir);
    // The expected fallback is an underscore, digits and ".task". QVERIFY2 prints the name if it
    // does not match.
    QVERIFY2(QRegularExpression(QStringLiteral("^_\\d+\\.task$")).match(name).hasMatch(), qPrintable(name));
}

void tst_Numbering::concurrentCallersGetDistinctNames()
{
    CTestInstallation tree;
    QDir dir(tree.path(QStringLiteral("data/0/messages/incomplete")));
    QVERIFY(dir.mkpath(QStringLiteral(".")));
    QDir tasks(tree.path(QStringLiteral("data/0/tasks/toTransport")));
    QVERIFY(tasks.mkpath(QStringLiteral(".")));

    // 8 threads times 40 calls gives 320 folder names and 320 task names, and each set must hold
    // that many distinct entries.
    const int threads = 8;
    const int perThread = 40;
    QVector<QStringList> folders(threads);
    QVector<QStringList> taskFiles(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value, so each thread appends only to its own element of folders and
        // taskFiles. The directories and vectors are shared by reference.
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                const QString name = Global::nextDirName(dir);
                // The folder and the task file are created right away, so later callers find the
                // name taken on disk as well as in the process.
                dir.mkdir(name);
                folders[t] << name;
                const QString task = Global::nextTaskFileName(tasks);
                QFile(tasks.filePath(task)).open(QIODevice::WriteOnly);
                taskFiles[t] << task;
            }
        });
    }
    // Every thread must finish before its list is read.
    for (std::thread& worker : workers)
        worker.join();

    QSet<QString> distinctFolders;
    QSet<QString> distinctTasks;
    for (int t = 0; t < threads; ++t) {
        for (const QString& name : folders[t]) {
            // An empty name would mean no name was found, and it would also collapse into a single
            // set entry.
            QVERIFY(!name.isEmpty());
            distinctFolders.insert(name);
        }
        for (const QString& name : taskFiles[t])
            distinctTasks.insert(name);
    }
    QCOMPARE(distinctFolders.size(), threads * perThread);
    QCOMPARE(distinctTasks.size(), threads * perThread);
}

// Defines a main that runs the tests with a QCoreApplication. The moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_Numbering)
#include "tst_numbering.moc"
