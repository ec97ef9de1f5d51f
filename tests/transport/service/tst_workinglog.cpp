// Guards the operator's work log: the byte form of its lines, the move to the next
// day's file at midnight, the fall-back to another level's log folder, and the
// permissions of a new file.
#include "ctestinstallation.h"
#include "cworkingprotocol.h"
#include "cloglevelscope.h"
#include "cthreadpeerscope.h"
#include "globalpaths.h"

#include <QtTest>

namespace {

// The work log at a moment the test chooses.
class CClockedWorkingProtocol : public CWorkingProtocol
{
public:
    // The time now() returns; each test sets it before writing.
    QDateTime moment;

protected:
    QDateTime now() const override { return moment; }
};

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // A file that is missing or can't be opened reads as an empty array, so the compares on it
    // fail.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray utf8(const char* text)
{
    // Takes the expected bytes exactly as the literal spells them, with no conversion; the escaped
    // rows spell a NUL as backslash, x, 0, 0, so no literal holds a real NUL that would end it.
    return QByteArray(text);
}

} // namespace

class tst_WorkingLog : public QObject
{
    Q_OBJECT

private slots:
    void lineBytes_data();
    void lineBytes();
    void dayChangeMovesToNextFile();
    void missingLevelFolderFallsBackToNextLevel();
    void newFileGetsConfiguredPermissions();
    void peerLinesBoundedPerLevel();
};

void tst_WorkingLog::lineBytes_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    // The time in every row comes from the QTime lineBytes passes in; each line ends in CR LF, and
    // a source, when given, precedes the text with a colon and a space.
    QTest::newRow("warning with a source")
        << 1 << QStringLiteral("COM3") << QStringLiteral("Нет ответа")
        << utf8("09:05:07\t\xd0\xbf\xd1\x80\xd0\xb5\xd0\xb4\xd1\x83\xd0\xbf\xd1\x80\xd0\xb5\xd0\xb6\xd0\xb4\xd0\xb5"
                "\xd0\xbd\xd0\xb8\xd0\xb5\tCOM3: \xd0\x9d\xd0\xb5\xd1\x82 \xd0\xbe\xd1\x82\xd0\xb2\xd0\xb5\xd1\x82\xd0\xb0\r\n");
    QTest::newRow("error, no source")
        << 2 << QString() << QStringLiteral("x")
        << utf8("09:05:07\t    \xd0\xbe\xd1\x88\xd0\xb8\xd0\xb1\xd0\xba\xd0\xb0    \tx\r\n");
    // A text starting with a line feed yields a bare CR LF before the stamped line.
    QTest::newRow("leading line feed gives an empty line")
        << 0 << QString() << QStringLiteral("\nЗапуск")
        << utf8("\r\n09:05:07\t              \t\xd0\x97\xd0\xb0\xd0\xbf\xd1\x83\xd1\x81\xd0\xba\r\n");
    // fromLatin1 with explicit lengths keeps the NUL characters; tabs, line feeds, carriage
    // returns and NULs in source and text come out as backslash-x hex pairs, so one entry stays
    // one line.
    QTest::newRow("control characters of outside text escaped")
        << 0 << QString::fromLatin1("a\0b", 3) << QString::fromLatin1("x\ty\nz\r\0", 7)
        << utf8("09:05:07\t              \ta\\x00b: x\\x09y\\x0az\\x0d\\x00\r\n");
    // Kind 7 is none of the known kinds and gets the same padded field as kind 0.
    QTest::newRow("unknown kind is plain")
        << 7 << QStringLiteral("A") << QStringLiteral("b")
        << utf8("09:05:07\t              \tA: b\r\n");
}

void tst_WorkingLog::lineBytes()
{
    QFETCH(int, type);
    QFETCH(QString, source);
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    // formatLine is static and takes the time as an argument, so no clock or file is involved.
    QCOMPARE(CWorkingProtocol::formatLine(QTime(9, 5, 7), CAbstractWorkingProtocol::Type(type), source, text), bytes);
}

void tst_WorkingLog::dayChangeMovesToNextFile()
{
    CTestInstallation tree;
    QVERIFY(Global::logDir(0).mkpath(QStringLiteral(".")));
    CClockedWorkingProtocol log;
    // One second before midnight, then one second after; each day's file must hold exactly its own
    // line, so the second write opens a new file instead of appending to the first.
    log.moment = QDateTime(QDate(2026, 12, 13), QTime(23, 59, 59));
    log.write(CAbstractWorkingProtocol::Plain, QString(), QStringLiteral("до"));
    log.moment = QDateTime(QDate(2026, 12, 14), QTime(0, 0, 1));
    log.write(CAbstractWorkingProtocol::Plain, QString(), QStringLiteral("после"));

    const QByteArray first = readFile(Global::logDir(0).filePath(QStringLiteral("workingProtocol_2026.12.13.log")));
    const QByteArray second = readFile(Global::logDir(0).filePath(QStringLiteral("workingProtocol_2026.12.14.log")));
    QCOMPARE(first, CWorkingProtocol::formatLine(QTime(23, 59, 59), CAbstractWorkingProtocol::Plain, QString(),
                                                 QStringLiteral("до")));
    QCOMPARE(second, CWorkingProtocol::formatLine(QTime(0, 0, 1), CAbstractWorkingProtocol::Plain, QString(),
                                                  QStringLiteral("после")));
}

void tst_WorkingLog::missingLevelFolderFallsBackToNextLevel()
{
    CTestInstallation tree;
    // The level 0 folder is never created; the line must land in level 1's folder and not in level
    // 2's, so level 1 is taken ahead of level 2.
    QVERIFY(Global::logDir(1).mkpath(QStringLiteral(".")));
    QVERIFY(Global::logDir(2).mkpath(QStringLiteral(".")));
    CClockedWorkingProtocol log;
    log.moment = QDateTime(QDate(2026, 12, 13), QTime(12, 0));
    log.write(CAbstractWorkingProtocol::Warning, QStringLiteral("IP-канал"), QStringLiteral("Запуск"));

    const QString name = CWorkingProtocol::fileName(log.moment.date());
    QVERIFY(!QFile::exists(Global::logDir(0).filePath(name)));
    QVERIFY(readFile(Global::logDir(1).filePath(name)).contains("IP-канал: Запуск"));
    QVERIFY(!QFile::exists(Global::logDir(2).filePath(name)));
}

void tst_WorkingLog::newFileGetsConfiguredPermissions()
{
    CTestInstallation tree;
    QVERIFY(Global::logDir(0).mkpath(QStringLiteral(".")));
    CClockedWorkingProtocol log;
    log.moment = QDateTime(QDate(2026, 12, 13), QTime(12, 0));
    const QString fresh = Global::logDir(0).filePath(CWorkingProtocol::fileName(log.moment.date()));
    log.write(CAbstractWorkingProtocol::Plain, QString(), QStringLiteral("a"));
    // A new file gets read and write for owner and group; the mask limits the compare to those
    // bits and the others' read and write, so the others must have neither.
    const QFile::Permissions wanted = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::WriteGroup;
    QCOMPARE(QFileInfo(fresh).permissions() & (wanted | QFile::ReadOther | QFile::WriteOther), wanted);

    log.moment = log.moment.addDays(1);
    const QString existing = Global::logDir(0).filePath(CWorkingProtocol::fileName(log.moment.date()));
    // A file that already exists with owner-only permissions keeps them after the write: the write
    // does not widen them.
    QFile file(existing);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
    log.write(CAbstractWorkingProtocol::Plain, QString(), QStringLiteral("b"));
    QCOMPARE(QFileInfo(existing).permissions() & (wanted | QFile::ReadOther), QFile::ReadOwner | QFile::WriteOwner);
}

QTEST_GUILESS_MAIN(tst_WorkingLog)
// A peer's lines are bounded in each level's work log apart: the lines and summary of a
// level-3 flood stay in level 3's log, and level 0's lines of that peer are written as if
// there were none; the lines of two messages are one kind, two forms never one.
void tst_WorkingLog::peerLinesBoundedPerLevel()
{
    CTestInstallation tree;
    // All four level folders exist, so no line can be placed by fall-back.
    for (int level = 0; level < 4; ++level)
        QVERIFY(Global::logDir(level).mkpath(QStringLiteral(".")));
    // This log reads the real clock, so its file is named by today's date.
    const QString name = CWorkingProtocol::fileName(QDate::currentDate());
    {
        CWorkingProtocol log;
        const CThreadPeerScope peer(QStringLiteral("127.2.0.1"));
        {
            // Ten lines of one kind that differ only in the id, then one line of another kind, all
            // at level 3 for the one peer.
            const CLogLevelScope secret(3);
            for (int i = 0; i < 10; ++i)
                log.write(CAbstractWorkingProtocol::Plain, QStringLiteral("IP-канал 1"),
                          QStringLiteral("Сообщение полностью принято. id: 26856550326121513165732%1").arg(i + 10));
            log.write(CAbstractWorkingProtocol::Plain, QStringLiteral("IP-канал 1"), QStringLiteral("Секретная строка другого вида"));
        }
        log.write(CAbstractWorkingProtocol::Plain, QStringLiteral("IP-канал 1"), QStringLiteral("Сообщение полностью принято. id: 1"));
    }
    // Read after the block, when the log and both scopes are gone, so whatever the log writes at
    // its end is in the files.
    const QString secret = QString::fromUtf8(readFile(Global::logDir(3).filePath(name)));
    const QString open = QString::fromUtf8(readFile(Global::logDir(0).filePath(name)));
    // Ten were written, three are kept, and the summary counts the other 7.
    QCOMPARE(secret.count(QStringLiteral("Сообщение полностью принято")), 3 + 1); // three lines and the summary
    QVERIFY2(secret.contains(QStringLiteral("повторилось ещё 7 раз")), qPrintable(secret));
    QVERIFY(secret.contains(QStringLiteral("Секретная строка другого вида")));
    // One line feed: level 0's log holds only the line written after the level scope ended, none
    // of the level 3 flood.
    QCOMPARE(open.count(QLatin1Char('\n')), 1);
    QVERIFY(open.contains(QStringLiteral("id: 1\r\n")));
}

#include "tst_workinglog.moc"
