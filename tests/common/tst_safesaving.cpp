// Guards crash-safe saving: at every moment the target holds the whole old or the
// whole new content, and what is written gets the configured permissions.
#include "cnewfilewatch.h"
#include "csettings.h"
#include "ctestinstallation.h"
#include "globaldebug.h"
#include "globalfiledescriptors.h"
#include "globalfiles.h"
#include "undersanitizer.h"

#include <QBuffer>
#include <QProcess>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Takes at most `chunk` bytes per write and closes itself after `closeAfter` bytes.
class _CTrickleDevice : public QIODevice
{
public:
    _CTrickleDevice(qint64 chunk, qint64 closeAfter)
        : m_chunk(chunk)
        , m_closeAfter(closeAfter)
    {
        open(QIODevice::WriteOnly);
    }

    QByteArray taken;

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override
    {
        const qint64 n = qMin(size, m_chunk);
        taken.append(data, int(n));
        if (taken.size() >= m_closeAfter)
            close();
        return n;
    }

private:
    qint64 m_chunk;
    qint64 m_closeAfter;
};

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

int modeOf(const QString& path)
{
    return int(QFileInfo(path).permissions()) & 0xF0FF;
}

// Gives the file services other defaults for one test and the former ones back after it.
class _CDefaultsScope
{
public:
    explicit _CDefaultsScope(const Global::FileDefaults& defaults)
        : m_saved(Global::fileDefaults())
    {
        Global::setFileDefaults(defaults);
    }
    ~_CDefaultsScope() { Global::setFileDefaults(m_saved); }

private:
    const Global::FileDefaults m_saved;
};

} // namespace

class tst_SafeSaving : public QObject
{
    Q_OBJECT

private slots:
    void writeAllCases();
    void writeTimeLimitIsTheOnePassedIn();
    void savesMakeTheModesPassedIn_data();
    void savesMakeTheModesPassedIn();
    void savingRecoversFromLeftovers_data();
    void savingRecoversFromLeftovers();
    void plantedLinkIsNotFollowed();
    void plantedEntriesBelowDataLeadNowhere_data();
    void plantedEntriesBelowDataLeadNowhere();
    void savedFileIsNeverOpenToOthers();
    void targetNeverHalfWritten();
    void killedSavesLeaveWholeTarget();
    void killAtEveryStepLeavesWholeTarget();
    void sharedFolderFlush_data();
    void sharedFolderFlush();
    void fullDiskSaysWhy();
    void loaderTakesOldCopy();
    void wholeFileRead_data();
    void wholeFileRead();
    void makePathTouchesOnlyWhatItMade();
    void madeFoldersKeepTheTreesGroup();
    void foundModeIsNeverKept_data();
    void foundModeIsNeverKept();
    void newFolderTakesNoNameInUse_data();
    void newFolderTakesNoNameInUse();
    void worldOpenPermissionsAreRefused();
    void availableSpaceOfMissingPath();
};

void tst_SafeSaving::writeAllCases()
{
    _CTrickleDevice untouched(4, 1000);
    QVERIFY(Global::writeAll(&untouched, QByteArray(), 0));
    QVERIFY(untouched.taken.isEmpty());

    _CTrickleDevice trickle(3, 1000);
    QVERIFY(Global::writeAll(&trickle, "0123456789", -1));
    QCOMPARE(trickle.taken, QByteArray("0123456789"));

    _CTrickleDevice closing(3, 6);
    QVERIFY(!Global::writeAll(&closing, "0123456789", -1));

    QBuffer closed;
    QVERIFY(!Global::writeAll(&closed, "data", 100));
}

void tst_SafeSaving::writeTimeLimitIsTheOnePassedIn()
{
    // A byte a millisecond at best: 3000 bytes cannot fit into a limit of 100 ms.
    Global::FileDefaults defaults;
    defaults.maxWritingTime = 100;
    const _CDefaultsScope scope(defaults);
    _CTrickleDevice trickle(1, 1000000);
    QVERIFY(!Global::writeAll(&trickle, QByteArray(3000, 'x'), 0));
    QVERIFY(trickle.taken.size() < 3000);
}

void tst_SafeSaving::savesMakeTheModesPassedIn_data()
{
    QTest::addColumn<int>("filePermissions");
    QTest::addColumn<int>("dirPermissions");
    QTest::newRow("owner only") << 0x6600 << 0x7700;
    QTest::newRow("group may read") << 0x6640 << 0x7750;
}

void tst_SafeSaving::savesMakeTheModesPassedIn()
{
    QFETCH(int, filePermissions);
    QFETCH(int, dirPermissions);
    CTestInstallation tree;
    Global::FileDefaults defaults;
    defaults.filePermissions = filePermissions;
    defaults.dirPermissions = dirPermissions;
    const _CDefaultsScope scope(defaults);

    const QString path = tree.path(QStringLiteral("data/0/made/record.conf"));
    QCOMPARE(Global::safeSaving(path, "content"), QString());
    QCOMPARE(modeOf(path), filePermissions & 0xF0FF);
    QCOMPARE(modeOf(tree.path(QStringLiteral("data/0/made"))), dirPermissions & 0xF0FF);
    QCOMPARE(modeOf(tree.path(QStringLiteral("data/0"))), dirPermissions & 0xF0FF);
}

void tst_SafeSaving::savingRecoversFromLeftovers_data()
{
    QTest::addColumn<QByteArray>("target");     // "<missing>": none
    QTest::addColumn<QByteArray>("staleNew");   // "<missing>": none
    QTest::addColumn<QByteArray>("staleOld");   // "<missing>": none, "<dir>": an .old that cannot be removed
    QTest::addColumn<QString>("error");         // %1: the target's path
    QTest::addColumn<QByteArray>("targetAfter");

    QTest::newRow("new target") << QByteArray("<missing>") << QByteArray("<missing>") << QByteArray("<missing>")
                                << QString() << QByteArray("new content");
    QTest::newRow("existing target") << QByteArray("old content") << QByteArray("<missing>") << QByteArray("<missing>")
                                     << QString() << QByteArray("new content");
    QTest::newRow("stale .new") << QByteArray("old content") << QByteArray("stale new, much longer than the new content")
                                << QByteArray("<missing>") << QString() << QByteArray("new content");
    QTest::newRow("stale .old") << QByteArray("old content") << QByteArray("<missing>") << QByteArray("stale old")
                                << QString() << QByteArray("new content");
    QTest::newRow(".old cannot be removed") << QByteArray("old content") << QByteArray("<missing>") << QByteArray("<dir>")
                                            << QStringLiteral("Не удалось удалить файл %1.old. Is a directory")
                                            << QByteArray("old content");
}

void tst_SafeSaving::savingRecoversFromLeftovers()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, staleNew);
    QFETCH(QByteArray, staleOld);
    QFETCH(QString, error);
    QFETCH(QByteArray, targetAfter);

    CTestInstallation tree;
    const QString path = tree.path(QStringLiteral("settings/record.conf"));
    if (target != "<missing>")
        writeFile(path, target);
    if (staleNew != "<missing>")
        writeFile(path + ".new", staleNew);
    if (staleOld == "<dir>") {
        QVERIFY(QDir().mkpath(path + ".old/inside"));
    } else if (staleOld != "<missing>") {
        writeFile(path + ".old", staleOld);
    }

    QCOMPARE(Global::safeSaving(path, "new content"), error.isEmpty() ? QString() : error.arg(path));
    QCOMPARE(contentOf(path), targetAfter);
    if (error.isEmpty()) {
        QVERIFY(!QFileInfo::exists(path + ".new"));
        QVERIFY(!QFileInfo::exists(path + ".old"));
        // A file of the settings folder: no user but the daemons' writes it.
        QCOMPARE(modeOf(path), 0x6640 & 0xF0FF);
    }
}

void tst_SafeSaving::plantedLinkIsNotFollowed()
{
    CTestInstallation tree;
    const QString path = tree.path(QStringLiteral("settings/record.conf"));
    const QString victim = tree.path(QStringLiteral("victim"));
    writeFile(victim, "precious");
    QVERIFY(QFile::link(victim, path + ".new"));

    QCOMPARE(Global::safeSaving(path, "new content"), QString());
    QCOMPARE(contentOf(victim), QByteArray("precious"));
    QCOMPARE(contentOf(path), QByteArray("new content"));
    QVERIFY(!QFileInfo(path).isSymLink());
}

void tst_SafeSaving::plantedEntriesBelowDataLeadNowhere_data()
{
    QTest::addColumn<QString>("planted");
    QTest::newRow("a link on the way") << "messages";
    QTest::newRow("a link at the name") << "messages/record";
    QTest::newRow("a pipe at the name") << "messages/record";
}

// Below "data/", which the levels' users may write, a link on the way or at the name is
// never followed by a read, a save, a folder made, an open or a removal, and a pipe is
// never waited on: what lies outside stays as it was.
void tst_SafeSaving::plantedEntriesBelowDataLeadNowhere()
{
    QFETCH(QString, planted);
    CTestInstallation tree;
    const QString outside = tree.path(QStringLiteral("outside"));
    QVERIFY(QDir().mkpath(outside));
    writeFile(outside + QStringLiteral("/record"), "kept");
    const QString level = tree.path(QStringLiteral("data/0"));
    QVERIFY(QDir().mkpath(level + QStringLiteral("/messages")));
    const QString at = level + QLatin1Char('/') + planted;
    QVERIFY(QDir().rmdir(at) || QFile::remove(at) || !QFileInfo::exists(at));
    if (QByteArray(QTest::currentDataTag()).contains("pipe"))
        QVERIFY(::mkfifo(QFile::encodeName(at).constData(), 0600) == 0);
    else
        QVERIFY(QFile::link(planted.contains('/') ? outside + QStringLiteral("/record") : outside, at));
    const QString record = level + QStringLiteral("/messages/record");

    QByteArray content;
    QString why;
    QVERIFY(!Global::readWholeFile(record, &content, &why));
    QVERIFY(Global::openRegularFile(record, O_WRONLY | O_APPEND) < 0);
    Global::safeSaving(record, "new content");
    Global::makePath(QDir(level + QStringLiteral("/messages/made")));
    Global::removeTree(level + QStringLiteral("/messages/record"));
    QVERIFY(Global::removeTree(level + QStringLiteral("/messages")));
    QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList { "record" });
    QCOMPARE(contentOf(outside + QStringLiteral("/record")), QByteArray("kept"));
}

void tst_SafeSaving::savedFileIsNeverOpenToOthers()
{
    // A new file made with the umask's mode and narrowed afterwards can be opened by
    // another account in between and read through once the record is in it.
    const mode_t oldMask = ::umask(0);
    CTestInstallation tree;
    const QString path = tree.path(QStringLiteral("settings/record.conf"));
    QList<uint> modes;
    CNewFileWatch watch(tree.path(QStringLiteral("settings")));
    for (int round = 0; round < 50 && watch.isValid(); ++round)
        modes += watch.modesWhile([&path] { Global::safeSaving(path, "record"); });
    ::umask(oldMask);
    QVERIFY(!modes.isEmpty());
    for (const uint mode : qAsConst(modes))
        QVERIFY2(!(mode & S_IRWXO), qPrintable(QString::number(mode, 8)));
}

void tst_SafeSaving::targetNeverHalfWritten()
{
    // The save runs in another process whose file-size limit stops the write midway.
    CTestInstallation tree;
    const QString path = tree.path(QStringLiteral("settings/record.conf"));
    writeFile(path, "old content");

    QProcess probe;
    probe.start(QStringLiteral("prlimit"), { "--fsize=16384", FOUNDATION_PROBE, tree.binDir(), "save", path, "65536" });
    QVERIFY(probe.waitForFinished(10000));
    QCOMPARE(probe.exitCode(), 1);
    QCOMPARE(QString::fromUtf8(probe.readAllStandardOutput()).trimmed(),
             QStringLiteral("Не удалось записать данные в файл %1.new. File too large").arg(path));
    QCOMPARE(contentOf(path), QByteArray("old content"));
    QVERIFY(!QFileInfo::exists(path + ".new"));
}

void tst_SafeSaving::killedSavesLeaveWholeTarget()
{
    // A child process saves the letters a..z in turn until it is killed at a random
    // moment; after every kill the target holds one of them, whole. On a memory volume
    // a save takes microseconds, so the kills fall all over its steps.
    CTestInstallation tree;
    QTemporaryDir memoryDir(QStringLiteral("/dev/shm/tst_safesaving-XXXXXX"));
    const QString path = (memoryDir.isValid() ? memoryDir.path() : tree.root()) + QStringLiteral("/record.conf");
    const int size = 300;
    QCOMPARE(Global::safeSaving(path, QByteArray(size, 'a')), QString());
    QRandomGenerator random(11);
    for (int kill = 0; kill < 300; ++kill) {
        const pid_t saver = ::fork();
        QVERIFY(saver >= 0);
        if (saver == 0) {
            for (int round = 0;; ++round)
                Global::safeSaving(path, QByteArray(size, char('a' + round % 26)));
        }
        QThread::usleep(500 + random.bounded(2000));
        ::kill(saver, SIGKILL);
        QCOMPARE(::waitpid(saver, nullptr, 0), saver);
        const QByteArray content = contentOf(path);
        QVERIFY2(content.size() == size && content.count(content.at(0)) == size,
                 qPrintable(QStringLiteral("after kill %1: %2").arg(kill).arg(QString::fromLatin1(content.left(20)))));
    }
}

void tst_SafeSaving::killAtEveryStepLeavesWholeTarget()
{
    // strace kills the saving process at the k-th call of one system call that names,
    // removes or syncs a file, for every such call and every k until the save runs
    // through.
    CTestInstallation tree;
    const QString path = tree.path(QStringLiteral("settings/record.conf"));
    const QByteArray saved(4000, 'n');
    const QStringList calls = { "rename", "renameat", "renameat2", "link", "linkat", "unlink", "unlinkat", "fsync" };
    for (const QString& call : calls) {
        for (int step = 1;; ++step) {
            QVERIFY(step < 100);
            writeFile(path, "old content");
            QProcess probe;
            // The leak checker traces the program's threads at its end: not under strace.
            probe.setProcessEnvironment(environmentWithSanitizerOption(QStringLiteral("detect_leaks=0")));
            probe.start(QStringLiteral("strace"),
                        { "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                          QStringLiteral("inject=%1:signal=KILL:when=%2").arg(call).arg(step), FOUNDATION_PROBE,
                          tree.binDir(), "save", path, "4000" });
            if (!probe.waitForStarted(10000))
                QSKIP("strace is not there");
            QVERIFY(probe.waitForFinished(10000));
            const bool ranThrough = probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
            const bool killed = probe.exitStatus() == QProcess::CrashExit || probe.exitCode() == 128 + SIGKILL;
            if (!ranThrough && !killed)
                QSKIP("strace may not trace here");
            const QByteArray content = contentOf(path);
            QVERIFY2(content == "old content" || content == saved,
                     qPrintable(QStringLiteral("killed at %1 #%2: %3").arg(call).arg(step).arg(QString::fromLatin1(content.left(20)))));
            if (ranThrough)
                break;
        }
    }
}

void tst_SafeSaving::sharedFolderFlush_data()
{
    QTest::addColumn<bool>("shared");
    QTest::addColumn<QStringList>("targets");
    QTest::addColumn<int>("flushes");
    // Each file once; each folder once per save, or once for a scope's saves.
    QTest::newRow("one save") << false << QStringList{ "a/one" } << 2;
    QTest::newRow("two saves, a folder flush each") << false << QStringList{ "a/one", "a/two" } << 4;
    QTest::newRow("two saves into one folder, shared") << true << QStringList{ "a/one", "a/two" } << 3;
    QTest::newRow("three saves into two folders, shared") << true << QStringList{ "a/one", "b/two", "a/three" } << 5;
}

void tst_SafeSaving::sharedFolderFlush()
{
    // A name is lasting once its folder is flushed: whatever the scope, no rename may
    // come after the last folder flush, and the flushes are only those the saves need.
    QFETCH(bool, shared);
    QFETCH(QStringList, targets);
    QFETCH(int, flushes);
    CTestInstallation tree;
    QStringList arguments{ tree.binDir(), "saves", shared ? "1" : "0", "100" };
    for (const QString& target : qAsConst(targets)) {
        arguments << tree.path(QStringLiteral("data/") + target);
        QVERIFY(QDir().mkpath(QFileInfo(arguments.last()).absolutePath()));
        writeFile(arguments.last(), "old content");
    }
    // A first run writes back the settings the saves read, which is no part of them.
    QProcess warmUp;
    warmUp.start(FOUNDATION_PROBE, { tree.binDir(), "saves", "0", "1", tree.path(QStringLiteral("data/scratch")) });
    QVERIFY(warmUp.waitForFinished(10000));
    const QString trace = tree.path(QStringLiteral("trace.txt"));
    QProcess probe;
    // The leak checker traces the program's threads at its end: not under strace.
    probe.setProcessEnvironment(environmentWithSanitizerOption(QStringLiteral("detect_leaks=0")));
    probe.start(QStringLiteral("strace"), QStringList{ "-f", "-qq", "-o", trace, "-e", "trace=fsync,rename,renameat,renameat2",
                                                       FOUNDATION_PROBE } + arguments);
    if (!probe.waitForStarted(10000))
        QSKIP("strace is not there");
    QVERIFY(probe.waitForFinished(10000));
    if (probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        QSKIP("strace may not trace here");
    QStringList calls;
    for (const QString& line : QString::fromUtf8(contentOf(trace)).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // strace pads the pid to five columns: a shorter one is followed by more spaces.
        const QString call = line.simplified().section(QLatin1Char(' '), 1).section(QLatin1Char('('), 0, 0);
        if (!call.isEmpty() && !line.contains(QLatin1String("= -1")))
            calls << (call.startsWith(QLatin1String("rename")) ? QStringLiteral("rename") : call);
    }
    if (!calls.contains(QStringLiteral("fsync")))
        QSKIP("strace saw no flush here");
    QCOMPARE(calls.count(QStringLiteral("fsync")), flushes);
    QCOMPARE(calls.count(QStringLiteral("rename")), targets.size());
    QCOMPARE(calls.last(), QStringLiteral("fsync"));
}

void tst_SafeSaving::fullDiskSaysWhy()
{
    CTestInstallation tree;
    const QString folder = tree.path(QStringLiteral("full"));
    QVERIFY(QDir().mkpath(folder));
    QProcess probe;
    probe.start(QStringLiteral("unshare"),
                { "-rm", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs \"$1\" && exec \"$2\" \"$3\" save \"$1/record\" 200000",
                  "sh", folder, FOUNDATION_PROBE, tree.binDir() });
    QVERIFY(probe.waitForFinished(10000));
    if (probe.exitCode() != 1)
        QSKIP("no private mount of a small volume here");
    QCOMPARE(QString::fromUtf8(probe.readAllStandardOutput()).trimmed(),
             QStringLiteral("Не удалось записать данные в файл %1/record.new. No space left on device").arg(folder));
}

void tst_SafeSaving::wholeFileRead_data()
{
    // The loaders read a record with one look at its size: every byte must still come,
    // and a failure must say why as QFile did.
    QTest::addColumn<QString>("kind"); // "file", "missing", "folder", "linked", "saving"
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("error");
    QTest::newRow("empty file") << "file" << 0 << QString();
    QTest::newRow("one byte") << "file" << 1 << QString();
    QTest::newRow("larger than the first buffer") << "file" << (3 << 20) + 5 << QString();
    QTest::newRow("missing") << "missing" << 0 << qt_error_string(ENOENT);
    QTest::newRow("folder in its place") << "folder" << 0 << QStringLiteral("file to open is a directory");
    // A hard link to a file elsewhere, which a reader with root's rights would show
    // whoever the tree's users cannot read; its own save's copy beside it is no such name.
    QTest::newRow("hard link to a file elsewhere") << "linked" << 10 << QStringLiteral("у файла есть другие имена (жесткие ссылки)");
    QTest::newRow("copy of a save in progress beside it") << "saving" << 10 << QString();
}

void tst_SafeSaving::wholeFileRead()
{
    QFETCH(QString, kind);
    QFETCH(int, size);
    QFETCH(QString, error);
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("record"));
    QByteArray written;
    for (int i = 0; i < size; ++i)
        written.append(char(i * 7 + i / 251));
    if (kind == "file")
        writeFile(path, written);
    if (kind == "folder")
        QVERIFY(QDir().mkpath(path));
    QTemporaryDir elsewhere;
    if (kind == "linked" || kind == "saving") {
        const QString other = kind == "linked" ? elsewhere.filePath(QStringLiteral("other")) : path + QStringLiteral(".old");
        writeFile(other, written);
        QVERIFY(::link(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()) == 0);
    }

    QByteArray content("left from before");
    QString why;
    const bool read = Global::readWholeFile(path, &content, &why);
    const int failure = errno;
    QCOMPARE(read, error.isEmpty());
    QCOMPARE(why, error);
    if (read)
        QCOMPARE(content, written);
    if (kind == "missing")
        QCOMPARE(failure, ENOENT);
}

void tst_SafeSaving::loaderTakesOldCopy()
{
    CTestInstallation tree;
    Global::startFoundation(); // the file services report into the log from the process's start on
    const QString path = tree.path(QStringLiteral("settings/record.conf"));
    QCOMPARE(Global::savedFilePath(path, "test"), path);
    writeFile(path + ".old", "old content");
    QCOMPARE(Global::savedFilePath(path, "test"), path + ".old");
    QVERIFY(tree.logText().contains(QStringLiteral("читается его прежняя копия %1.old").arg(path)));
    writeFile(path, "content");
    QCOMPARE(Global::savedFilePath(path, "test"), path);
}

void tst_SafeSaving::makePathTouchesOnlyWhatItMade()
{
    CTestInstallation tree;
    const QString data = tree.path(QStringLiteral("data"));
    QVERIFY(QFile::setPermissions(data, QFile::Permissions(0x7755)));
    const int rootMode = modeOf(tree.root());

    QVERIFY(Global::makePath(QDir(tree.path(QStringLiteral("data/0/messages/input")))));
    for (const char* made : { "data/0", "data/0/messages", "data/0/messages/input" })
        QCOMPARE(modeOf(tree.path(QLatin1String(made))), 0x7770 & 0xF0FF);
    QCOMPARE(modeOf(data), 0x7755 & 0xF0FF);
    QCOMPARE(modeOf(tree.root()), rootMode);

    QVERIFY(QFile::setPermissions(tree.path(QStringLiteral("data/0")), QFile::Permissions(0x7750)));
    QVERIFY(Global::makePath(QDir(tree.path(QStringLiteral("data/0")))));
    QCOMPARE(modeOf(tree.path(QStringLiteral("data/0"))), 0x7750 & 0xF0FF);

    QVERIFY(!Global::setFilePermissions(tree.path(QStringLiteral("data/0"))));
    QVERIFY(!Global::setFilePermissions(tree.path(QStringLiteral("no such file"))));
}

// Whichever account makes a folder in a level's set-group-id tree, what is made in it
// keeps the level's group, so that the level's users share it.
void tst_SafeSaving::madeFoldersKeepTheTreesGroup()
{
    CTestInstallation tree;
    const QByteArray level = QFile::encodeName(tree.path(QStringLiteral("data/0")));
    QVERIFY(QDir().mkpath(tree.path(QStringLiteral("data/0"))));
    const gid_t group = ::geteuid() == 0 ? 65534 : ::getegid();
    QCOMPARE(::chown(level.constData(), uid_t(-1), group), 0);
    QCOMPARE(::chmod(level.constData(), 02770), 0);

    const QString input = tree.path(QStringLiteral("data/0/messages/input"));
    QVERIFY(Global::makePath(QDir(input)));
    QVERIFY(Global::makeNewFolder(input + QStringLiteral("/00000001")));
    const QString record = input + QStringLiteral("/00000001/message.info");
    QCOMPARE(Global::safeSaving(record, "content"), QString());
    for (const QString& made : { tree.path(QStringLiteral("data/0/messages")), input, input + QStringLiteral("/00000001") }) {
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(made).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(02770));
        QCOMPARE(info.st_gid, group);
    }
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(record).constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0660));
    QCOMPARE(info.st_gid, group);
}

void tst_SafeSaving::foundModeIsNeverKept_data()
{
    QTest::addColumn<QString>("writer");
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("mode");

    for (const char* writer : { "safe saving", "permissions by path", "settings written back" }) {
        for (const char* file : { "settings/settings.ini", "data/0/abonents.states" }) {
            const bool settings = QByteArray(file).startsWith("settings/");
            if (QByteArray(writer) == "settings written back" && !settings)
                continue;
            QTest::addRow("%s, %s", writer, file) << writer << file << (settings ? 0640 : 0660);
        }
    }
}

// A file found with every mode bit set, set-uid, set-gid and sticky among them, as an
// account planted it: whatever writes it gives it the configured mode, not its own.
void tst_SafeSaving::foundModeIsNeverKept()
{
    QFETCH(QString, writer);
    QFETCH(QString, file);
    QFETCH(int, mode);

    CTestInstallation tree;
    const QString path = tree.path(file);
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    writeFile(path, "[Details]\nplanted=1\n");
    const QByteArray name = QFile::encodeName(path);
    if (::geteuid() == 0)
        QCOMPARE(::chown(name.constData(), 65534, ::getegid()), 0);
    QCOMPARE(::chmod(name.constData(), 07777), 0);

    if (writer == QLatin1String("safe saving")) {
        QCOMPARE(Global::safeSaving(path, "[Details]\nsaved=1\n"), QString());
    } else if (writer == QLatin1String("permissions by path")) {
        QVERIFY(Global::setFilePermissions(path));
    } else {
        CSettings::resetShared();
        CSettings settings;
        settings.transportTaskMaxHops();
    }

    struct stat info {};
    QCOMPARE(::lstat(name.constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t(mode));
}

void tst_SafeSaving::newFolderTakesNoNameInUse_data()
{
    QTest::addColumn<QString>("occupant"); // what holds the name before: nothing, a folder, a link
    QTest::addColumn<int>("dirPermissions");
    QTest::newRow("free name, owner only") << QString() << 0x7700;
    QTest::newRow("free name, group may read") << QString() << 0x7750;
    QTest::newRow("a folder holds the name") << QStringLiteral("folder") << 0x7770;
    QTest::newRow("a link to a folder holds the name") << QStringLiteral("link") << 0x7770;
}

// A message folder is made private and then given its mode through its descriptor:
// a name already in use, a link above all, is neither taken nor changed.
void tst_SafeSaving::newFolderTakesNoNameInUse()
{
    QFETCH(QString, occupant);
    QFETCH(int, dirPermissions);
    CTestInstallation tree;
    Global::FileDefaults defaults;
    defaults.dirPermissions = dirPermissions;
    const _CDefaultsScope scope(defaults);
    const QString parent = tree.path(QStringLiteral("data/0/messages"));
    QVERIFY(QDir().mkpath(parent));
    const QString victim = tree.path(QStringLiteral("victim"));
    QVERIFY(QDir().mkpath(victim));
    QVERIFY(QFile::setPermissions(victim, QFile::Permissions(0x7500)));
    const QString path = parent + QStringLiteral("/00000001");
    if (occupant == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(path));
    if (occupant == QLatin1String("link"))
        QVERIFY(QFile::link(victim, path));
    const int occupantMode = occupant.isEmpty() ? -1 : modeOf(path);

    errno = 0;
    const bool made = Global::makeNewFolder(path);
    QCOMPARE(made, occupant.isEmpty());
    if (made) {
        QCOMPARE(modeOf(path), dirPermissions & 0xF0FF);
        return;
    }
    QCOMPARE(errno, EEXIST);
    QCOMPARE(modeOf(path), occupantMode);
    QCOMPARE(modeOf(victim), 0x7500 & 0xF0FF);
    QCOMPARE(QFileInfo(path).isSymLink(), occupant == QLatin1String("link"));
}

void tst_SafeSaving::worldOpenPermissionsAreRefused()
{
    // Whoever wrote settings.ini, a mask that opens folders or files to every account
    // is out of range: another process saves with the defaults and writes them back.
    CTestInstallation tree;
    tree.writeSetting(QStringLiteral("Permissions/dirPermissions"), 0x7777);
    tree.writeSetting(QStringLiteral("Permissions/filePermissions"), 0x6666);
    const QString path = tree.path(QStringLiteral("data/0/made/record.conf"));
    QProcess probe;
    probe.start(FOUNDATION_PROBE, { tree.binDir(), "save", path, "4" });
    QVERIFY(probe.waitForFinished(10000));
    QCOMPARE(probe.exitCode(), 0);
    QCOMPARE(QFileInfo(QFileInfo(path).absolutePath()).permissions() & 0x000F, QFile::Permissions());
    QCOMPARE(QFileInfo(path).permissions() & 0x000F, QFile::Permissions());
    QCOMPARE(tree.readSetting(QStringLiteral("Permissions/dirPermissions")).toInt(), 0x7770);
    QCOMPARE(tree.readSetting(QStringLiteral("Permissions/filePermissions")).toInt(), 0x6660);
}

void tst_SafeSaving::availableSpaceOfMissingPath()
{
    CTestInstallation tree;
    QVERIFY(Global::availableDiskSpace(tree.path(QStringLiteral("not/made/yet"))) > 0);
}

QTEST_GUILESS_MAIN(tst_SafeSaving)
#include "tst_safesaving.moc"
