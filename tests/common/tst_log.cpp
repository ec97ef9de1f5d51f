// Guards the log writer: line layout, categories, echo, the report at the head of
// each new file, thread indentation, the day change and recovery after a failure.
#include "_cfunctiondebug.h"
#include "ctestinstallation.h"
#include "globaldebug.h"
#include "globalformat.h"
#include "undersanitizer.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QProcess>
#include <QThread>
#include <QtTest>

namespace {

// Text of each Qt message seen while captureMessages is installed; callers clear it before
// installing the handler so counts cover only their own calls.
QStringList g_messages;

// Records the text alone and drops the type and context, so the echo checks compare words no
// matter the message level.
void captureMessages(QtMsgType, const QMessageLogContext&, const QString& text)
{
    g_messages << text;
}

QString logFileName(const QString& application, const QDate& date)
{
    // For application "foundationprobe" on 14 December 2026 this gives
    // "foundationprobe_<user>_2026.12.14.log", with the dots coming from the date format.
    return QStringLiteral("%1_%2_%3.log").arg(application, Global::currentUserName(), date.toString("yyyy.MM.dd"));
}

QString logPath(const CTestInstallation& tree)
{
    // The date is read at the moment of the call, so the path names the file for the day the check
    // runs, not the day the line was written.
    return tree.path(QStringLiteral("data/0/log/") + logFileName(QCoreApplication::applicationName(), QDate::currentDate()));
}

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    // An unopenable or missing file yields an empty array, so callers see no lines instead of an
    // error.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The log lines after the system report at the head of the file.
QStringList linesAfterReport(const QString& path)
{
    const QString text = QString::fromUtf8(contentOf(path));
    // The report ends at the first blank line, which is CRLF CRLF; without that separator the
    // result is an empty list.
    const int end = text.indexOf(QStringLiteral("\r\n\r\n"));
    // Each line ends in CRLF, so the split leaves an empty last piece: one written line gives a
    // list of 2.
    return end < 0 ? QStringList() : text.mid(end + 4).split(QStringLiteral("\r\n"));
}

QString indent(int threadNumber)
{
    // Four spaces per thread number, so the main thread, number 1, gets 4.
    return QString(4 * threadNumber, QLatin1Char(' '));
}

// Used inside regular expressions, so the dots are escaped; the stamp is 12 characters plus a
// space, 13 in all.
const QString TimePattern = QStringLiteral("\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d ");

} // namespace

class tst_Log : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void lineLayout_data();
    void lineLayout();
    void categoriesFollowTheirKeysAndDefaults_data();
    void categoriesFollowTheirKeysAndDefaults();
    void echoReachesTheConsoleOnlyWhenSwitchedOn_data();
    void echoReachesTheConsoleOnlyWhenSwitchedOn();
    void reportOnlyAtHeadOfNewFile();
    void threadNumbers();
    void peerThreadLinesAreBounded();
    void recentFunctionsRing();
    void unmakeableFolderIsRetried();
    void dayChangeMovesToNewFile();
    void fullDiskLosesNoLineSilently();
    void plantedLinkIsNotWrittenThrough();
    void linkedLogFolderIsNotWrittenThrough();
    void movedLogFolderIsNotFollowed();
};

void tst_Log::initTestCase()
{
    // The first thread to ask gets 1; the layout rows depend on this, since they expect indent(1)
    // after the source.
    QCOMPARE(Global::debugThreadNumber(), 1);
}

void tst_Log::lineLayout_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("patterns"); // one regular expression per written line

    const QString mainIndent = indent(1);
    // Continuation lines start under the text: 13 columns of time stamp plus 25 of source make 38,
    // then the thread indent.
    const QString under = QString(38, QLatin1Char(' ')) + mainIndent;
    QTest::newRow("short source padded on the left")
        << "Src" << "hello" << QStringList { TimePattern + QString(22, ' ') + "Src" + mainIndent + "hello" };
    QTest::newRow("25 characters unchanged")
        << QString(25, 'x') << "t" << QStringList { TimePattern + QString(25, 'x') + mainIndent + "t" };
    QTest::newRow("26 characters shortened")
        << QString(26, 'y') << "t" << QStringList { TimePattern + QString(22, 'y') + "\\.\\.\\." + mainIndent + "t" };
    QTest::newRow("empty line between two")
        << "S" << "a\n\nb" << QStringList { TimePattern + QString(24, ' ') + "S" + mainIndent + "a", "", under + "b" };
    QTest::newRow("trailing line feed adds an empty line")
        << "S" << "a\n" << QStringList { TimePattern + QString(24, ' ') + "S" + mainIndent + "a", "" };
    QTest::newRow("carriage return kept") << "S" << "a\r\nb"
                                          << QStringList { TimePattern + QString(24, ' ') + "S" + mainIndent + "a\r", under + "b" };
    QTest::newRow("other control characters escaped")
        << "S" << QString::fromLatin1("a\0b\x1b\x7f\tc", 7)
        << QStringList { TimePattern + QString(24, ' ') + "S" + mainIndent + "a\\\\x00b\\\\x1b\\\\x7f\tc" };
}

void tst_Log::lineLayout()
{
    QFETCH(QString, source);
    QFETCH(QString, text);
    QFETCH(QStringList, patterns);

    CTestInstallation tree;
    Global::debug(source, text, 0, Global::NoEcho);
    const QString written = QString::fromUtf8(contentOf(logPath(tree)));
    // Skips the report; indexOf is -1 when the separator is missing, and -1 + 4 would wrongly skip
    // three characters.
    const QString lines = written.mid(written.indexOf(QStringLiteral("\r\n\r\n")) + 4);
    // Anchored at both ends, so the file must hold exactly these lines, each closed by CRLF, and
    // nothing more.
    QRegularExpression expected(QStringLiteral("^") + patterns.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n$"));
    QVERIFY2(expected.match(lines).hasMatch(), qPrintable(lines));
}

void tst_Log::categoriesFollowTheirKeysAndDefaults_data()
{
    QTest::addColumn<int>("category");
    QTest::addColumn<bool>("written");
    QTest::newRow("0 always") << 0 << true;
    QTest::newRow("21 always") << 21 << true;
    QTest::newRow("-1 always") << -1 << true;
    QTest::newRow("10 off") << 10 << false;
    QTest::newRow("3 on") << 3 << true;
    QTest::newRow("18 missing key defaults on") << 18 << true;
    QTest::newRow("5 missing key defaults off") << 5 << false;
}

void tst_Log::categoriesFollowTheirKeysAndDefaults()
{
    QFETCH(int, category);
    QFETCH(bool, written);

    CTestInstallation tree;
    // Rows 10 and 3 depend on these explicit keys; rows 18 and 5 depend on having no key written
    // at all.
    tree.writeSetting(QStringLiteral("Debug/transportProtocol"), false);
    tree.writeSetting(QStringLiteral("Debug/ipcSecurityDaemon"), true);
    for (const char* key : { "Debug/ipcData", "Debug/transportConnects", "Debug/linkSerialData" })
        tree.writeSetting(QLatin1String(key), false);
    // With echo on, each written line also reaches the message handler, so the console side can be
    // checked against the file.
    Global::echoToConsole(true);
    g_messages.clear();
    // The handler is swapped in around a single call and the previous one is restored, so QTest's
    // own handler returns right after.
    auto previous = qInstallMessageHandler(captureMessages);
    Global::debug(QStringLiteral("Src"), QStringLiteral("text"), category, 0);
    qInstallMessageHandler(previous);

    // A count of 2 means one line plus the trailing empty piece; a skipped category leaves fewer.
    QCOMPARE(linesAfterReport(logPath(tree)).size() == 2, written);
    QCOMPARE(g_messages.filter(QStringLiteral("text")).size(), written ? 1 : 0);
    // A missing category key is written back with its default.
    if (category == 18)
        QCOMPARE(tree.readSetting(QStringLiteral("Debug/journals")).toString(), QStringLiteral("true"));
}

// An operator's terminal stays quiet unless the program or the operator asks for the
// echo; a line marked NoEcho never goes there. The file gets every line.
void tst_Log::echoReachesTheConsoleOnlyWhenSwitchedOn_data()
{
    QTest::addColumn<int>("echo"); // -1 the default, else what the program switched
    QTest::addColumn<QStringList>("echoed");
    QTest::newRow("default: quiet") << -1 << QStringList();
    QTest::newRow("switched on, as the daemons do") << 1 << QStringList { QStringLiteral("Loud echoed line") };
    QTest::newRow("switched off") << 0 << QStringList();
}

void tst_Log::echoReachesTheConsoleOnlyWhenSwitchedOn()
{
    QFETCH(int, echo);
    QFETCH(QStringList, echoed);
    CTestInstallation tree;
    // Clears any filter rules set earlier in the process, so only the writer's own echo switch
    // decides what is shown.
    QLoggingCategory::setFilterRules(QString());
    // Row -1 never calls echoToConsole and leaves the writer's switch as it already stands.
    if (echo >= 0)
        Global::echoToConsole(echo == 1);
    g_messages.clear();
    auto previous = qInstallMessageHandler(captureMessages);
    Global::debug(QStringLiteral("Quiet"), QStringLiteral("silent line"), 0, Global::NoEcho);
    // The echoed text is the source, a space, then the text: "Loud echoed line".
    Global::debug(QStringLiteral("Loud"), QStringLiteral("echoed line"), 0, 0);
    qInstallMessageHandler(previous);

    QCOMPARE(g_messages, echoed);
    // Both lines reach the file in every row: two lines plus the trailing empty piece make 3.
    QCOMPARE(linesAfterReport(logPath(tree)).size(), 3);
}

void tst_Log::reportOnlyAtHeadOfNewFile()
{
    CTestInstallation tree;
    Global::debug(QStringLiteral("S"), QStringLiteral("first"), 0, Global::NoEcho);
    Global::debug(QStringLiteral("S"), QStringLiteral("second"), 0, Global::NoEcho);
    const QString text = QString::fromUtf8(contentOf(logPath(tree)));
    QVERIFY(text.startsWith(QStringLiteral("Версия 3.0.25.0 release linux edition")));
    // Two writes into the same file still give a single report, so appending must not repeat the
    // head.
    QCOMPARE(text.count(QStringLiteral("Версия 3.0.25.0")), 1);
    QCOMPARE(text.count(QStringLiteral("Каталог:")), 1);
    // The mask drops Qt's user-permission bits, which describe the running user rather than the
    // file's mode, leaving owner and group read-write and nothing for others.
    QCOMPARE(int(QFileInfo(logPath(tree)).permissions() & 0xF0FF), 0x6660 & 0xF0FF);
}

void tst_Log::threadNumbers()
{
    CTestInstallation tree;
    auto numberIn = [](QThread* thread) {
        int number = 0;
        QObject worker;
        worker.moveToThread(thread);
        // The blocking queued call runs the lambda on the target thread and returns only after it
        // finishes, so the captured reference is still valid and the number belongs to that
        // thread.
        QMetaObject::invokeMethod(&worker, [&number] { number = Global::debugThreadNumber(); }, Qt::BlockingQueuedConnection);
        worker.moveToThread(QThread::currentThread()); // ignored from here; worker dies on this thread's stack
        return number;
    };
    QThread second;
    second.start();
    const int secondNumber = numberIn(&second);
    // Numbers go up in the order threads first ask: after the main thread's 1, this thread gets 2.
    QCOMPARE(secondNumber, 2);
    QThread third;
    third.start();
    QCOMPARE(numberIn(&third), 3);

    Global::releaseDebugThread(&second);
    QThread fourth;
    fourth.start();
    // Releasing the second thread frees number 2, and the next new thread takes it instead of 4.
    QCOMPARE(numberIn(&fourth), 2);
    for (QThread* thread : { &second, &third, &fourth }) {
        thread->quit();
        QVERIFY(thread->wait(5000));
    }
}

// A connection thread logs for its peer: a flood of one kind of line leaves a few, and
// a line echoing a long input is cut; another thread's lines are not touched.
void tst_Log::peerThreadLinesAreBounded()
{
    CTestInstallation tree;
    // Lines from this thread now count as lines for this peer and are bounded.
    Global::setThreadPeer(QStringLiteral("127.2.0.1"));
    // The 1000 lines differ only in the port, yet they count as one kind, so only 3 survive.
    for (int i = 0; i < 1000; ++i)
        Global::debug(QStringLiteral("Conn"), QStringLiteral("Входящее соединение от 127.2.0.1:%1").arg(40000 + i), 0, Global::NoEcho);
    // "card '" plus 12000 'P' plus "'" is 12007 ASCII characters, the 12007 bytes the cut line
    // reports.
    Global::debug(QStringLiteral("Conn"), QStringLiteral("card '%1'").arg(QString(12000, QLatin1Char('P'))), 0, Global::NoEcho);
    // An empty peer ends the bounding, so all 10 of the thread's own lines are kept.
    Global::setThreadPeer(QString());
    for (int i = 0; i < 10; ++i)
        Global::debug(QStringLiteral("Own"), QStringLiteral("own line %1").arg(i), 0, Global::NoEcho);

    const QStringList lines = linesAfterReport(logPath(tree));
    QCOMPARE(lines.filter(QStringLiteral("Входящее соединение")).size(), 3);
    const QStringList card = lines.filter(QStringLiteral("card 'PPP"));
    QCOMPARE(card.size(), 1);
    // The bound is measured in UTF-8 bytes, not characters.
    QVERIFY2(card.first().toUtf8().size() < 1024, qPrintable(QString::number(card.first().toUtf8().size())));
    QVERIFY(card.first().endsWith(QStringLiteral("(обрезано, всего 12007 байт)")));
    QCOMPARE(lines.filter(QStringLiteral("own line")).size(), 10);
}

void tst_Log::recentFunctionsRing()
{
    for (int i = 0; i < 70; ++i)
        _CFunctionDebug trace(qPrintable(QStringLiteral("void f%1()").arg(i)));
    const QStringList ring = Global::recentFunctions();
    // The ring keeps the last 64 names: of f0 to f69, f0 to f5 fall out, so f6 is the oldest.
    QCOMPARE(ring.size(), 64);
    QCOMPARE(ring.first(), QStringLiteral("void f6()"));
    QCOMPARE(ring.last(), QStringLiteral("void f69()"));
}

void tst_Log::unmakeableFolderIsRetried()
{
    CTestInstallation tree;
    // An ordinary file named log blocks the folder from being created.
    QDir().mkpath(tree.path(QStringLiteral("data/0")));
    QFile blocker(tree.path(QStringLiteral("data/0/log")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Не удалось создать каталог для записи лога")));
    // The first call warns twice: once because the folder cannot be made, then again with a count
    // of one lost line.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Не удалось записать в лог .*Потеряно строк: 1$")));
    Global::debug(QStringLiteral("S"), QStringLiteral("lost"), 0, Global::NoEcho);
    QVERIFY(blocker.remove());
    Global::debug(QStringLiteral("S"), QStringLiteral("kept"), 0, Global::NoEcho);

    const QStringList lines = linesAfterReport(logPath(tree));
    // The loss notice comes first, then "kept", then the trailing empty piece; the lost line
    // itself never reaches the file.
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines.at(0).endsWith(QStringLiteral("Строк лога не записано из-за ошибки записи: 1")));
    QVERIFY(lines.at(1).endsWith(QStringLiteral("kept")));
}

void tst_Log::dayChangeMovesToNewFile()
{
    // Another process whose clock starts a moment before midnight logs on both sides of it.
    CTestInstallation tree;
    const QString probe = tree.path(QStringLiteral("bin/foundationprobe"));
    QVERIFY(QFile::copy(QStringLiteral(FOUNDATION_PROBE), probe));
    QProcess process;
    // faketime preloads its library ahead of the sanitizer's runtime, which then must
    // not insist on coming first.
    QProcessEnvironment environment = environmentWithSanitizerOption(QStringLiteral("verify_asan_link_order=0"));
    // Keeps the monotonic clock real under faketime, so waits and timers inside the probe run at
    // normal speed.
    environment.insert(QStringLiteral("FAKETIME_DONT_FAKE_MONOTONIC"), QStringLiteral("1"));
    process.setProcessEnvironment(environment);
    // The clock starts 3 seconds before midnight; the checks below expect one "line" in each day's
    // file.
    process.start(QStringLiteral("faketime"), { "-f", "@2026-12-13 23:59:57", probe, tree.binDir(), "log", "line", "2", "3500" });
    QVERIFY(process.waitForFinished(15000));
    QCOMPARE(process.exitCode(), 0);

    const QString folder = tree.path(QStringLiteral("data/0/log/"));
    const QString before = folder + logFileName(QStringLiteral("foundationprobe"), QDate(2026, 12, 13));
    const QString after = folder + logFileName(QStringLiteral("foundationprobe"), QDate(2026, 12, 14));
    for (const QString& path : { before, after }) {
        const QStringList lines = linesAfterReport(path);
        // Each day's file holds exactly one line plus the trailing empty piece.
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines.first().endsWith(QStringLiteral("line")));
    }
}

void tst_Log::fullDiskLosesNoLineSilently()
{
    // The probe logs 600 lines into a small private volume that a filler file keeps
    // nearly full until it is removed halfway.
    CTestInstallation tree;
    // A 64 KiB tmpfs goes over data and 13 blocks of 4 KiB fill 52 KiB of it; exit 9 only on a
    // failed mount; the log is copied out before the private mount ends with the shell.
    const QString script = QStringLiteral(
        "mount -t tmpfs -o size=64k tmpfs \"$1/data\" || exit 9\n"
        "dd if=/dev/zero of=\"$1/data/filler\" bs=4k count=13 2>/dev/null\n"
        "\"$2\" \"$1/bin\" log 'Строка лога' 600 0 \"$1/data/filler\"\n"
        "cat \"$1\"/data/0/log/*.log > \"$1/copied.log\"\n");
    QProcess probe;
    // unshare -r -m gives a private mount namespace with root mapped, so no real privilege is
    // needed; the extra "sh" becomes $0, the tree root $1 and the probe $2.
    probe.start(QStringLiteral("unshare"), { "-rm", "sh", "-c", script, "sh", tree.root(), FOUNDATION_PROBE });
    QVERIFY(probe.waitForFinished(30000));
    if (probe.exitCode() == 9)
        QSKIP("no private mount of a small volume here");
    const QString errors = QString::fromUtf8(probe.readAllStandardError());
    // Losses are reported on standard error as well as in the log.
    QVERIFY2(errors.contains(QStringLiteral("Потеряно строк:")), qPrintable(errors));

    const QStringList lines = linesAfterReport(tree.path(QStringLiteral("copied.log")));
    const QRegularExpression whole(QStringLiteral("^") + TimePattern + QStringLiteral(" +probe +Строка лога$"));
    const QRegularExpression notice(QStringLiteral("Строк лога не записано из-за ошибки записи: (\\d+)$"));
    int written = 0;
    int lost = 0;
    for (const QString& line : lines) {
        const QRegularExpressionMatch lostMatch = notice.match(line);
        if (lostMatch.hasMatch())
            lost += lostMatch.captured(1).toInt();
        else if (!line.isEmpty())
            QVERIFY2(whole.match(line).hasMatch() && ++written, qPrintable(line));
    }
    QVERIFY(lost > 0);
    // Each of the 600 lines is either written whole or counted in a loss notice, and none goes
    // missing unreported.
    QCOMPARE(written + lost, 600);
}

void tst_Log::plantedLinkIsNotWrittenThrough()
{
    // The log folder is writable by the group; a link in place of the log file leads
    // nowhere.
    CTestInstallation tree;
    const QString victim = tree.path(QStringLiteral("victim"));
    QFile file(victim);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(QDir().mkpath(tree.path(QStringLiteral("data/0/log"))));
    // The log file's path is a link to an empty file outside the log folder.
    QVERIFY(QFile::link(victim, logPath(tree)));

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Не удалось записать в лог .*Потеряно строк: 1$")));
    Global::debug(QStringLiteral("S"), QStringLiteral("text"), 0, Global::NoEcho);
    // The victim stays empty: the write failed instead of following the link.
    QCOMPARE(QFileInfo(victim).size(), 0);
}

void tst_Log::linkedLogFolderIsNotWrittenThrough()
{
    // The level's tree is writable by its users: a link in place of the log folder
    // leads nowhere either, for the log and for forced lines alike.
    CTestInstallation tree;
    const QString elsewhere = tree.path(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(elsewhere));
    QVERIFY(QDir().mkpath(tree.path(QStringLiteral("data/0"))));
    // The log folder's path is a link to a real folder elsewhere.
    QVERIFY(QFile::link(elsewhere, tree.path(QStringLiteral("data/0/log"))));

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Не удалось создать каталог для записи лога")));
    Global::debug(QStringLiteral("S"), QStringLiteral("text"), 0, Global::NoEcho);
    // forceDebug refuses the linked folder in the same way as debug.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Не удалось создать каталог для записи лога")));
    Global::forceDebug(QStringLiteral("forced"));
    QCOMPARE(QDir(elsewhere).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

void tst_Log::movedLogFolderIsNotFollowed()
{
    // The writer keeps the log folder it opened between lines: once that folder is moved
    // away or swapped for a link, the next line goes to the folder the path names again.
    CTestInstallation tree;
    Global::debug(QStringLiteral("S"), QStringLiteral("first"), 0, Global::NoEcho);
    const QString folder = tree.path(QStringLiteral("data/0/log"));
    const QString moved = tree.path(QStringLiteral("data/0/log.moved"));
    // The folder is renamed while the writer may still hold it open from the first line.
    QVERIFY(QDir().rename(folder, moved));
    // This call must resolve the path again, so it creates a fresh folder where the old one was.
    Global::debug(QStringLiteral("S"), QStringLiteral("second"), 0, Global::NoEcho);

    const QString movedFile = moved + QLatin1Char('/') + QFileInfo(logPath(tree)).fileName();
    QVERIFY(linesAfterReport(movedFile).filter(QRegularExpression(QStringLiteral("first$"))).size() == 1);
    QVERIFY(linesAfterReport(movedFile).filter(QRegularExpression(QStringLiteral("second$"))).isEmpty());
    QVERIFY(linesAfterReport(logPath(tree)).filter(QRegularExpression(QStringLiteral("second$"))).size() == 1);

    QVERIFY(QDir(folder).removeRecursively());
    // The fresh folder is replaced by a link to the moved folder, which still holds the open log.
    QVERIFY(QFile::link(moved, folder));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Не удалось создать каталог для записи лога")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Не удалось записать в лог")));
    Global::debug(QStringLiteral("S"), QStringLiteral("third"), 0, Global::NoEcho);
    // The writer neither follows the link nor reuses the moved folder it had open.
    QVERIFY(linesAfterReport(movedFile).filter(QRegularExpression(QStringLiteral("third$"))).isEmpty());
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(tst_Log)
#include "tst_log.moc"
