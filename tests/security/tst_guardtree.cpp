// Guards what ormixGuard, run as root from an installed tree, does for an unprivileged
// client (setpriv) who may change its level's data tree under the daemon's feet, and
// with what the relay's account, which may write the settings folder, plants there: no settings file, abonent states, log folder or journal is
// written or read through a symbolic or hard link, not even one swapped in a loop; the
// archive reads nothing endless or huge and lets other users work meanwhile; no
// spelling or type of a setting shortens the log retention below its floor, nor does a
// settings file written by hand; nothing about a level-3 request reaches a file that
// level 0 may read; a journal its level's user made hostile (a view of its own, a lock
// held) holds up no other request; and SIGTERM with such work in flight ends the daemon
// within its stop time, with its normal exit code.

#include "cguardprocess.h"
#include "cipckey.h"
#include "clogsexport.h"
#include "csecuritytestclient.h"
#include "ctestinstallation.h"
#include "globalpaths.h"
#include "requireroot.h"
#include "testjournal.h"
#include "undersanitizer.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QProcess>
#include <QSettings>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const RootMissing = "These cases run ormixGuard as root and a client as another user; run the tests as root.";
const char* const RootSkipped = "Needs root to run ormixGuard and a client as another user.";

const int WaitMs = 20000;
// nobody: level 0 is its own.
const uint LevelZeroUser = 65534;
// The relay's account: the settings folder's owner, the one account but root that may
// write it.
const uint SettingsWriter = 4244;
// The group every user is in, which reads the settings folder.
const uint SettingsGroup = 4245;
// Accounts of the system (the daemon acts with an account's own groups, so they must
// have an entry) whose only writable trees are level 2 (bin) and level 3 (daemon).
const uint LevelTwoUser = 2;
const uint LevelThreeUser = 1;
// Far above what the daemon needs; an endless read ends it instead of the machine.
// AddressSanitizer reserves terabytes of address space for its shadow memory, so under
// it the daemon runs without the cap.
const QStringList GuardMemoryLimit =
    UnderAddressSanitizer ? QStringList() : QStringList { QStringLiteral("--as=2147483648") };

// Root's secret, a line of a password file and an INI line that QSettings would keep.
const QByteArray Secret = "root:SECRET-SHADOW-HASH:19000:0:99999:7:::\nhash=SECRET-SHADOW-HASH\n";
const QByteArray Kept = "keep";

// A level's journal as its user may make it: the table a status request or an export's
// figures read is an endless view, and updates of it run a trigger of the user's own.
const QStringList EndlessView {
    QStringLiteral("CREATE VIEW inputMessages AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                   "SELECT x AS id, 'm1' AS messageId, '' AS statuses, '' AS statusesLast, 1 AS messageSize, "
                   "'2026-01-01' AS dtReceived FROM c"),
    QStringLiteral("CREATE TRIGGER spin INSTEAD OF UPDATE ON inputMessages BEGIN SELECT 1; END"),
};
const QStringList ExclusiveLock { QStringLiteral("BEGIN EXCLUSIVE") };

bool own(const QString& path, uint user, uint group, mode_t mode)
{
    const QByteArray name = QFile::encodeName(path);
    return ::lchown(name.constData(), user, group) == 0 && ::chmod(name.constData(), mode) == 0;
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// The interface's settings file of the installation, which the daemon keeps empty.
QString uiFile()
{
    return Global::settingsDir().absoluteFilePath(QStringLiteral("ui.ini"));
}

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

struct stat statOf(const QString& path)
{
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info;
}

// Every entry of an archive, as "name\ndata" one after the other.
QByteArray archiveBytes(const QString& archive)
{
    QTemporaryDir target;
    CLogsExport reader;
    reader.import(archive, QDir(target.path()));
    QByteArray bytes;
    QDirIterator files(target.path(), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        bytes += QDir(target.path()).relativeFilePath(path).toUtf8() + '\n' + contentOf(path);
    }
    return bytes;
}

// Everything in the files below a folder.
QByteArray folderBytes(const QString& folder)
{
    QByteArray bytes;
    QDirIterator files(folder, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext())
        bytes += contentOf(files.next());
    return bytes;
}

QByteArray digestOf(const QString& path)
{
    return QCryptographicHash::hash(contentOf(path), QCryptographicHash::Sha256);
}

QString logName(int daysAgo)
{
    return QStringLiteral("ormixRelay_user_%1.log").arg(QDate::currentDate().addDays(-daysAgo).toString(QStringLiteral("yyyy.MM.dd")));
}

// Hard links to other accounts' files are allowed while it lives.
class CUnprotectedHardLinks
{
public:
    CUnprotectedHardLinks()
    {
        m_saved = contentOf(Path);
        m_active = writeFile(Path, "0\n");
    }
    ~CUnprotectedHardLinks()
    {
        if (m_active)
            writeFile(Path, m_saved);
    }
    bool isActive() const { return m_active; }

private:
    static constexpr const char* Path = "/proc/sys/fs/protected_hardlinks";
    QByteArray m_saved;
    bool m_active = false;
};

} // namespace

class tst_GuardTree : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void settingsNeverWrittenThroughALink_data();
    void settingsNeverWrittenThroughALink();
    void settingsModeNeverTakenFromDisk();
    void archiveNeverReadsThroughALink_data();
    void archiveNeverReadsThroughALink();
    void hardLinksAreNotTheTreesFiles();
    void archiveBoundsWhatItReads();
    void archiveLetsOthersWork();
    void journalNeverOpenedThroughALink_data();
    void journalNeverOpenedThroughALink();
    void logRetentionFloorHolds_data();
    void logRetentionFloorHolds();
    void logRetentionFloorHoldsForAFileWrittenByHand();
    void desktopSettingsAreNoneOfTheGuards_data();
    void desktopSettingsAreNoneOfTheGuards();
    void levelThreeWorkStaysAtLevelThree();
    void hostileJournalHoldsUpNoOne_data();
    void hostileJournalHoldsUpNoOne();
    void refusalsOfOnePeerAreSummarised();
    void stopEndsTheWorkInFlight_data();
    void stopEndsTheWorkInFlight();

private:
    bool startGuard();
    // Runs a command as user within the wait: its exit code (-1 when it did not end),
    // its output lines into output.
    int runAs(uint user, const QStringList& command, QStringList* output = nullptr, int timeoutMs = 120000) const;
    // The probe client run as user with a request's arguments (the port goes after the
    // first), within the time.
    QStringList probe(uint user, QStringList request, int timeoutMs = 120000) const;
    QStringList probeArguments(QStringList request) const;
    void startAs(QProcess& process, uint user, const QStringList& command) const;
    // Keeps path flipping between what it is and a link to target, as user.
    void startFlipping(QProcess& flipper, uint user, const QString& target, const QString& path) const;
    QString guardLog(int level) const;

    std::unique_ptr<CTestInstallation> m_tree;
    CGuardProcess m_guard;
};

void tst_GuardTree::initTestCase()
{
    REQUIRE_ROOT(RootMissing, RootSkipped);
}

// The tree as the README has it set up: settings/ the relay account's, setgid to the
// group every user is in, who only read it; each level's tree to its own users, and
// root's files beside it. Every account the test runs is in that group.
void tst_GuardTree::init()
{
    m_tree = std::make_unique<CTestInstallation>();
    const CTestInstallation& tree = *m_tree;
    struct Folder {
        const char* path;
        uint user;
        uint group;
        mode_t mode;
    };
    for (const Folder& folder : { Folder { ".", 0, 0, 0755 }, Folder { "bin", 0, 0, 0755 },
                                  Folder { "settings", SettingsWriter, SettingsGroup, 02750 }, Folder { "data", 0, 0, 0755 },
                                  Folder { "data/0", LevelZeroUser, LevelZeroUser, 02775 },
                                  Folder { "data/0/log", LevelZeroUser, LevelZeroUser, 02775 },
                                  Folder { "data/0/exports", LevelZeroUser, LevelZeroUser, 0700 },
                                  Folder { "data/2", LevelTwoUser, LevelTwoUser, 02770 },
                                  Folder { "data/2/log", LevelTwoUser, LevelTwoUser, 02770 },
                                  Folder { "data/2/exports", LevelTwoUser, LevelTwoUser, 0700 },
                                  Folder { "data/3", LevelThreeUser, LevelThreeUser, 02770 },
                                  Folder { "data/3/log", LevelThreeUser, LevelThreeUser, 02770 },
                                  Folder { "secret", 0, 0, 0755 } }) {
        QVERIFY(tree.layOut(QLatin1String(folder.path), folder.user, folder.group, folder.mode));
    }
    QVERIFY(writeFile(tree.path(QStringLiteral("secret/shadow")), Secret));
    QVERIFY(own(tree.path(QStringLiteral("secret/shadow")), 0, 0, 0600));
    QVERIFY(writeFile(tree.path(QStringLiteral("secret/victim.conf")), Kept));
    QVERIFY(own(tree.path(QStringLiteral("secret/victim.conf")), 0, 0, 0644));
    QVERIFY(writeFile(CIpcKey::filePath(), CIpcKey::generate().toText()));
    QVERIFY(own(CIpcKey::filePath(), 0, SettingsGroup, 0640));
}

void tst_GuardTree::cleanup()
{
    m_guard.stop();
    m_tree.reset();
}

bool tst_GuardTree::startGuard()
{
    return m_guard.start(m_tree->root(), GuardMemoryLimit);
}

void tst_GuardTree::startAs(QProcess& process, uint user, const QStringList& command) const
{
    process.start(QStringLiteral("setpriv"), QStringList { QStringLiteral("--reuid=%1").arg(user),
                                                           QStringLiteral("--regid=%1").arg(user),
                                                           QStringLiteral("--groups=%1").arg(SettingsGroup) }
                                                 + command);
}

int tst_GuardTree::runAs(uint user, const QStringList& command, QStringList* output, int timeoutMs) const
{
    QProcess process;
    startAs(process, user, command);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(WaitMs);
        return -1;
    }
    if (output) {
        *output = QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'));
        if (output->last().isEmpty())
            output->removeLast();
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QStringList tst_GuardTree::probeArguments(QStringList request) const
{
    request.insert(1, QString::number(m_guard.port()));
    return QStringList { QStringLiteral(SECURITY_CLIENT_PROBE), m_tree->binDir() } + request;
}

QStringList tst_GuardTree::probe(uint user, QStringList request, int timeoutMs) const
{
    QStringList output;
    if (runAs(user, probeArguments(request), &output, timeoutMs) != 0)
        output.append(QStringLiteral("<probe failed>"));
    return output;
}

void tst_GuardTree::startFlipping(QProcess& flipper, uint user, const QString& target, const QString& path) const
{
    startAs(flipper, user,
            { QStringLiteral(SECURITY_CLIENT_PROBE), m_tree->binDir(), QStringLiteral("flip"), target, path,
              QStringLiteral("120000") });
    QVERIFY(flipper.waitForReadyRead(WaitMs));
    QCOMPARE(flipper.readAllStandardOutput(), QByteArray("flipping\n"));
}

QString tst_GuardTree::guardLog(int level) const
{
    return m_tree->path(QStringLiteral("data/%1/log/ormixGuard_root_%2.log")
                            .arg(level)
                            .arg(QDate::currentDate().toString(QStringLiteral("yyyy.MM.dd"))));
}

void tst_GuardTree::settingsNeverWrittenThroughALink_data()
{
    QTest::addColumn<bool>("ui");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("flipping");

    QTest::newRow("ui.ini linked to root's file") << true << "secret/victim.conf" << false;
    QTest::newRow("generalSettings.ini linked to root's file") << false << "secret/victim.conf" << false;
    QTest::newRow("ui.ini linked to a missing file") << true << "secret/profile.sh" << false;
    QTest::newRow("generalSettings.ini linked to a missing file") << false << "secret/profile.sh" << false;
    QTest::newRow("ui.ini flipping to a link") << true << "secret/victim.conf" << true;
    QTest::newRow("generalSettings.ini flipping to a link") << false << "secret/victim.conf" << true;
}

// A setting change and a sync with the file swapped for a link: root's file keeps its
// bytes and rights, and no new file appears where the link points.
void tst_GuardTree::settingsNeverWrittenThroughALink()
{
    QFETCH(bool, ui);
    QFETCH(QString, target);
    QFETCH(bool, flipping);

    const QString file = ui ? uiFile() : Global::generalSettingsFilePath();
    const QString victim = m_tree->path(target);
    QProcess flipper;
    if (flipping) {
        QCOMPARE(runAs(SettingsWriter, { QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("echo '[General]' > \"$0\""), file }), 0);
        startFlipping(flipper, SettingsWriter, victim, file);
    } else {
        QCOMPARE(runAs(SettingsWriter, { QStringLiteral("ln"), QStringLiteral("-sT"), victim, file }), 0);
    }
    QVERIFY(startGuard());
    const QStringList results = probe(LevelZeroUser, { QStringLiteral("setting"), ui ? QStringLiteral("ui") : QStringLiteral("general"),
                                                       QStringLiteral("Attack/line"), QStringLiteral("string"),
                                                       QStringLiteral("root owned"), flipping ? QStringLiteral("500") : QStringLiteral("1") });
    flipper.kill();
    flipper.waitForFinished(WaitMs);
    QCOMPARE(results.size(), flipping ? 500 : 1);
    QVERIFY2(!results.contains(QStringLiteral("DISCONNECTED")), qPrintable(results.join(QLatin1Char('|'))));
    if (target.endsWith(QLatin1String("victim.conf"))) {
        QCOMPARE(contentOf(victim), Kept);
        QCOMPARE(statOf(victim).st_mode & 07777, mode_t(0644));
        QCOMPARE(statOf(victim).st_uid, uid_t(0));
    } else {
        QVERIFY(!QFileInfo::exists(victim));
    }
}

// A settings file found with every mode bit, set-uid and set-gid among them, in the
// folder's group: root's change and sync leave a file of root's with the settings file
// mode, neither set-uid nor writable by others.
void tst_GuardTree::settingsModeNeverTakenFromDisk()
{
    const QString file = Global::generalSettingsFilePath();
    QVERIFY(writeFile(file, "[General]\n"));
    QVERIFY(own(file, SettingsWriter, SettingsGroup, 06777));
    QVERIFY(startGuard());
    QCOMPARE(probe(0, { QStringLiteral("setting"), QStringLiteral("general"), QStringLiteral("autoDeleteLogs"),
                        QStringLiteral("int"), QStringLiteral("30") }),
             QStringList { QString() });
    const struct stat info = statOf(file);
    QCOMPARE(info.st_uid, uid_t(0));
    QCOMPARE(info.st_gid, gid_t(SettingsGroup));
    QCOMPARE(info.st_mode & 07777, mode_t(0640));
}

void tst_GuardTree::archiveNeverReadsThroughALink_data()
{
    QTest::addColumn<QString>("linkTarget");
    QTest::addColumn<QString>("linkPath");
    QTest::addColumn<bool>("flipping");

    QTest::newRow("abonent states linked to root's secret") << "secret/shadow" << "data/0/abonents.states" << false;
    QTest::newRow("log folder linked to root's folder") << "secret" << "data/0/log" << false;
    QTest::newRow("settings file flipping to a link") << "secret/shadow" << "settings/flip.conf" << true;
}

// The secret never reaches a level-0 client's archive, whichever way it is linked in.
void tst_GuardTree::archiveNeverReadsThroughALink()
{
    QFETCH(QString, linkTarget);
    QFETCH(QString, linkPath);
    QFETCH(bool, flipping);

    const QString path = m_tree->path(linkPath);
    QDir(path).removeRecursively();
    // Of the settings folder only its owner may write.
    const uint planter = linkPath.startsWith(QLatin1String("settings/")) ? SettingsWriter : LevelZeroUser;
    QProcess flipper;
    if (flipping) {
        QCOMPARE(runAs(planter, { QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("echo plain > \"$0\""), path }), 0);
        startFlipping(flipper, planter, m_tree->path(linkTarget), path);
    } else {
        QCOMPARE(runAs(planter, { QStringLiteral("ln"), QStringLiteral("-sT"), m_tree->path(linkTarget), path }), 0);
    }
    QVERIFY(startGuard());
    const int exports = flipping ? 60 : 1;
    const QString folder = m_tree->path(QStringLiteral("data/0/exports"));
    const QStringList results = probe(LevelZeroUser, { QStringLiteral("exports"), folder, QString::number(exports) });
    flipper.kill();
    flipper.waitForFinished(WaitMs);
    QCOMPARE(results.size(), exports);
    for (int i = 0; i < exports; ++i) {
        const QByteArray archive = archiveBytes(QStringLiteral("%1/%2.ormix").arg(folder).arg(i));
        QVERIFY2(archive.contains("statistics.txt"), qPrintable(results.at(i)));
        QVERIFY2(!archive.contains("SECRET-SHADOW-HASH"), qPrintable(QStringLiteral("leaked into archive %1").arg(i)));
    }
}

// A root file hard-linked into the settings folder is neither put into an archive nor
// read into a settings file that every user may read.
void tst_GuardTree::hardLinksAreNotTheTreesFiles()
{
    const CUnprotectedHardLinks unprotected;
    if (!unprotected.isActive())
        QSKIP("fs.protected_hardlinks cannot be set to 0 here; hard links to root's files cannot be made.");
    for (const char* name : { "settings/shadow.conf", "settings/ui.ini" })
        QCOMPARE(runAs(SettingsWriter, { QStringLiteral("ln"), m_tree->path(QStringLiteral("secret/shadow")), m_tree->path(QLatin1String(name)) }),
                 0);
    QVERIFY(startGuard());
    QCOMPARE(probe(LevelZeroUser, { QStringLiteral("setting"), QStringLiteral("ui"), QStringLiteral("window"),
                                    QStringLiteral("int"), QStringLiteral("1") })
                 .size(),
             1);
    QStringList visible;
    runAs(LevelZeroUser, { QStringLiteral("cat"), uiFile() }, &visible);
    QVERIFY(!visible.join(QLatin1Char('\n')).contains(QStringLiteral("SECRET-SHADOW-HASH")));
    const QString archive = m_tree->path(QStringLiteral("data/0/exports/logs.ormix"));
    QCOMPARE(probe(LevelZeroUser, { QStringLiteral("export"), archive }).size(), 1);
    QVERIFY(archiveBytes(archive).contains("statistics.txt"));
    QVERIFY(!archiveBytes(archive).contains("SECRET-SHADOW-HASH"));
    QCOMPARE(contentOf(m_tree->path(QStringLiteral("secret/shadow"))), Secret);
}

// An endless device behind a link, a huge sparse log and more logs than the archive
// takes: each is left out with a line of the report, and the export ends.
void tst_GuardTree::archiveBoundsWhatItReads()
{
    QCOMPARE(runAs(LevelZeroUser, { QStringLiteral("ln"), QStringLiteral("-sT"), QStringLiteral("/dev/zero"),
                                    m_tree->path(QStringLiteral("data/0/abonents.states")) }),
             0);
    QStringList command { QStringLiteral("truncate"), QStringLiteral("-s"), QStringLiteral("1536M"), m_tree->path(QStringLiteral("data/0/log/huge.log")) };
    QCOMPARE(runAs(LevelZeroUser, command), 0);
    command[2] = QStringLiteral("30M");
    command.removeLast();
    for (int i = 0; i < 10; ++i)
        command.append(m_tree->path(QStringLiteral("data/0/log/part%1.log").arg(i)));
    QCOMPARE(runAs(LevelZeroUser, command), 0);
    QVERIFY(startGuard());

    const QString archive = m_tree->path(QStringLiteral("data/0/exports/logs.ormix"));
    const QStringList result = probe(LevelZeroUser, { QStringLiteral("export"), archive });
    QCOMPARE(result.size(), 1);
    const QString report = result.first();
    QVERIFY2(report.contains(QStringLiteral("data/0/abonents.states")), qPrintable(report));
    QVERIFY2(report.contains(QStringLiteral("data/0/log/huge.log")), qPrintable(report));
    QVERIFY2(report.contains(QStringLiteral("архив достиг предела")), qPrintable(report));
    const QByteArray bytes = archiveBytes(archive);
    QVERIFY(bytes.contains("statistics.txt"));
    QVERIFY(bytes.contains("data/0/log/part"));
    QVERIFY(!bytes.contains("data/0/abonents.states"));
    QVERIFY(!bytes.contains("data/0/log/huge.log"));
    QVERIFY(QFileInfo(archive).size() < 64 * 1024 * 1024);
}

// While one user's archive is made, another user's file request is served.
void tst_GuardTree::archiveLetsOthersWork()
{
    // Noise does not compress: the export takes seconds.
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(runAs(LevelZeroUser, { QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("head -c 30M /dev/urandom > \"$0\""),
                                        m_tree->path(QStringLiteral("data/0/log/noise%1.log").arg(i)) }),
                 0);
    }
    QVERIFY(startGuard());
    const QString archive = m_tree->path(QStringLiteral("data/0/exports/logs.ormix"));
    QProcess exporter;
    startAs(exporter, LevelZeroUser, { QStringLiteral(SECURITY_CLIENT_PROBE), m_tree->binDir(), QStringLiteral("export"),
                                       QString::number(m_guard.port()), archive });
    QTRY_VERIFY_WITH_TIMEOUT(contentOf(guardLog(0)).contains("Экспорт логов в"), WaitMs);
    const QString written = m_tree->path(QStringLiteral("data/0/during.txt"));
    QCOMPARE(probe(LevelZeroUser, { QStringLiteral("write"), written }), QStringList { QString() });
    // A poll of the exporter's pipe: its answer is printed the moment it comes.
    QVERIFY2(!exporter.waitForReadyRead(0), "the export ended before the other request was served");
    QVERIFY(exporter.waitForFinished(120000));
    QCOMPARE(contentOf(written), QByteArray("probe"));
}

void tst_GuardTree::journalNeverOpenedThroughALink_data()
{
    QTest::addColumn<bool>("flipping");

    QTest::newRow("level 0's journal linked to level 3's") << false;
    QTest::newRow("level 0's journal flipping to a link") << true;
}

// A level-0 client's status requests never change level 3's journal.
void tst_GuardTree::journalNeverOpenedThroughALink()
{
    QFETCH(bool, flipping);

    const QString levelThree = Global::journalsFilePath(3);
    const QString levelZero = Global::journalsFilePath(0);
    QVERIFY(makeTestJournal(levelThree));
    QProcess flipper;
    if (flipping) {
        QVERIFY(makeTestJournal(levelZero));
        startFlipping(flipper, LevelZeroUser, levelThree, levelZero);
    } else {
        QCOMPARE(runAs(LevelZeroUser, { QStringLiteral("ln"), QStringLiteral("-sT"), levelThree, levelZero }), 0);
    }
    QVERIFY(startGuard());
    const int count = flipping ? 30 : 1;
    const QStringList results = probe(LevelZeroUser, { QStringLiteral("journal"), QStringLiteral("0"), QString::number(count) });
    flipper.kill();
    flipper.waitForFinished(WaitMs);
    QCOMPARE(results.size(), count);
    QCOMPARE(testJournalStatuses(levelThree), QStringLiteral("old"));
    if (!flipping)
        QVERIFY2(!results.first().isEmpty(), "a link was taken for the journal");
}

void tst_GuardTree::logRetentionFloorHolds_data()
{
    QTest::addColumn<uint>("user");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("deletes");

    QTest::newRow("7 days, the floor itself") << 0u << "autoDeleteLogs" << "int" << "7" << true;
    QTest::newRow("1 day") << 0u << "autoDeleteLogs" << "int" << "1" << true;
    QTest::newRow("leading slash") << 0u << "/autoDeleteLogs" << "int" << "1" << true;
    QTest::newRow("trailing slash") << 0u << "autoDeleteLogs/" << "int" << "1" << true;
    QTest::newRow("doubled slashes") << 0u << "//autoDeleteLogs" << "int" << "1" << true;
    QTest::newRow("slashes on both sides") << 0u << "//autoDeleteLogs//" << "int" << "1" << true;
    QTest::newRow("another letter case") << 0u << "AutoDeleteLogs" << "int" << "1" << false;
    QTest::newRow("a backslash") << 0u << "\\autoDeleteLogs" << "int" << "1" << false;
    QTest::newRow("in a group named General") << 0u << "General/autoDeleteLogs" << "int" << "1" << false;
    QTest::newRow("one-item list") << 0u << "autoDeleteLogs" << "list" << "1" << false;
    QTest::newRow("text with spaces") << 0u << "autoDeleteLogs" << "string" << " 1 " << false;
    QTest::newRow("text with a plus") << 0u << "autoDeleteLogs" << "string" << "+1" << false;
    QTest::newRow("text with leading zeros") << 0u << "autoDeleteLogs" << "string" << "0001" << false;
    QTest::newRow("byte array") << 0u << "autoDeleteLogs" << "bytes" << "1" << false;
    QTest::newRow("character") << 0u << "autoDeleteLogs" << "char" << "1" << false;
    QTest::newRow("true") << 0u << "autoDeleteLogs" << "bool" << "true" << false;
    QTest::newRow("fraction") << 0u << "autoDeleteLogs" << "double" << "1.9" << false;
    QTest::newRow("beyond 32 bits") << 0u << "autoDeleteLogs" << "longlong" << "4294967297" << false;
    QTest::newRow("negative") << 0u << "autoDeleteLogs" << "int" << "-1" << false;
    // How long every level's logs are kept is root's to say.
    QTest::newRow("a week, from level 0") << LevelZeroUser << "autoDeleteLogs" << "int" << "7" << false;
    QTest::newRow("a day, from level 3") << LevelThreeUser << "autoDeleteLogs" << "int" << "1" << false;
}

// A client sets the retention in any spelling and type it likes; at the daemon's next
// start another level's 3-day-old log is still there (a 30-day-old one goes only when
// root stored a retention of its type that switches the deletion on).
void tst_GuardTree::logRetentionFloorHolds()
{
    QFETCH(uint, user);
    QFETCH(QString, key);
    QFETCH(QString, type);
    QFETCH(QString, value);
    QFETCH(bool, deletes);

    QVERIFY(startGuard());
    QCOMPARE(probe(user, { QStringLiteral("setting"), QStringLiteral("general"), key, type, value }), QStringList { QString() });
    m_guard.stop();
    const QString recent = m_tree->path(QStringLiteral("data/2/log/") + logName(3));
    const QString old = m_tree->path(QStringLiteral("data/2/log/") + logName(30));
    QVERIFY(writeFile(recent, "recent") && writeFile(old, "old"));
    QVERIFY(startGuard());
    m_guard.stop();
    const QVariant stored = QSettings(Global::generalSettingsFilePath(), QSettings::IniFormat).value(QStringLiteral("autoDeleteLogs"));
    QVERIFY2(QFileInfo::exists(recent), qPrintable(QStringLiteral("stored: %1").arg(stored.toString())));
    QCOMPARE(!QFileInfo::exists(old), deletes);
}

void tst_GuardTree::desktopSettingsAreNoneOfTheGuards_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("value");

    QTest::newRow("a key of its choosing") << "ui" << "Level3/notes" << "string" << "LEVEL3TEXT";
    QTest::newRow("the window's place, as text") << "ui" << "COrmixNotificationWindow/pos" << "string" << "LEVEL3TEXT";
    QTest::newRow("the window's place, as bytes") << "ui" << "COrmixNotificationWindow/pos" << "bytes" << "LEVEL3TEXT";
    QTest::newRow("the window's place") << "ui" << "COrmixNotificationWindow/pos" << "point" << "120";
    QTest::newRow("the window's size") << "ui" << "COrmixNotificationWindow/size" << "point" << "300";
    QTest::newRow("the window maximized") << "ui" << "COrmixNotificationWindow/maximized" << "bool" << "true";
    QTest::newRow("escape closes dialogs") << "general" << "closeChildWindows" << "bool" << "true";
}

// The settings files are read at every level: a level-3 user stores nothing there, not
// even the desktop's own values (they are each user's, kept by the user's programs),
// and learns why from the guard's log of its level.
void tst_GuardTree::desktopSettingsAreNoneOfTheGuards()
{
    QFETCH(QString, file);
    QFETCH(QString, key);
    QFETCH(QString, type);
    QFETCH(QString, value);

    QVERIFY(startGuard());
    QCOMPARE(probe(LevelThreeUser, { QStringLiteral("setting"), file, key, type, value }), QStringList { QString() });
    for (const QString& path : { uiFile(), Global::generalSettingsFilePath() }) {
        QVERIFY(!contentOf(path).contains("LEVEL3TEXT"));
        QVERIFY2(!QSettings(path, QSettings::IniFormat).contains(key), qPrintable(path));
    }
    if (!key.startsWith(QLatin1String("Level3/")))
        QVERIFY2(contentOf(guardLog(3)).contains("хранит программа пользователя в его собственных настройках"),
                 contentOf(guardLog(3)).right(2000).constData());
}

// A retention of one day written straight into the settings file, by the one account
// but root that may write the folder (no user may): at the daemon's next start another
// level's 3-day-old log is still there.
void tst_GuardTree::logRetentionFloorHoldsForAFileWrittenByHand()
{
    QCOMPARE(runAs(SettingsWriter, { QStringLiteral("sh"), QStringLiteral("-c"),
                                    QStringLiteral("printf '[General]\\nautoDeleteLogs=1\\n' > \"$0\""),
                                    Global::generalSettingsFilePath() }),
             0);
    const QString recent = m_tree->path(QStringLiteral("data/3/log/") + logName(3));
    const QString old = m_tree->path(QStringLiteral("data/3/log/") + logName(30));
    QVERIFY(writeFile(recent, "recent") && writeFile(old, "old"));
    QVERIFY(startGuard());
    m_guard.stop();
    QVERIFY(QFileInfo::exists(recent));
    QVERIFY(!QFileInfo::exists(old));
}

// A level-3 user's file and journal requests: what the daemon logs about them is in
// level 3's log, and neither level 0's log folder nor a level-0 archive names them.
void tst_GuardTree::levelThreeWorkStaysAtLevelThree()
{
    QVERIFY(makeTestJournal(Global::journalsFilePath(3)));
    QVERIFY(own(Global::journalsFilePath(3), LevelThreeUser, LevelThreeUser, 0660));
    QVERIFY(startGuard());
    const QString file = m_tree->path(QStringLiteral("data/3/messages/output/00000001/SECRET-ID-3.txt"));
    QCOMPARE(probe(LevelThreeUser, { QStringLiteral("write"), file }), QStringList { QString() });
    QCOMPARE(probe(LevelThreeUser, { QStringLiteral("journal"), QStringLiteral("3"), QStringLiteral("1"), QStringLiteral("SECRET-ID-3") }),
             QStringList { QString() });
    const QString archive = m_tree->path(QStringLiteral("data/0/exports/logs.ormix"));
    QCOMPARE(probe(LevelZeroUser, { QStringLiteral("export"), archive }).size(), 1);

    QVERIFY(archiveBytes(archive).contains("statistics.txt"));
    QVERIFY(!archiveBytes(archive).contains("SECRET-ID-3"));
    QVERIFY(!folderBytes(m_tree->path(QStringLiteral("data/0/log"))).contains("SECRET-ID-3"));
    QVERIFY(contentOf(guardLog(3)).contains("SECRET-ID-3"));
}

void tst_GuardTree::hostileJournalHoldsUpNoOne_data()
{
    QTest::addColumn<QStringList>("statements");
    QTest::addColumn<bool>("exporting");

    QTest::newRow("an endless view, then status requests") << EndlessView << false;
    QTest::newRow("an exclusive lock, then status requests") << ExclusiveLock << false;
    QTest::newRow("an endless view, then a level-2 export") << EndlessView << true;
}

// Level 0's user makes its journal hostile and has requests read it, from several
// connections at once: meanwhile a level-3 user's file write is served, every request
// is answered, a journal of a schema not the system's is refused and left as it is, and
// the daemon serves the next request.
void tst_GuardTree::hostileJournalHoldsUpNoOne()
{
    QFETCH(QStringList, statements);
    QFETCH(bool, exporting);

    const QString journal = Global::journalsFilePath(0);
    const bool locking = statements == ExclusiveLock;
    if (locking) {
        QVERIFY(makeTestJournal(journal));
        QVERIFY(own(journal, LevelZeroUser, LevelZeroUser, 0660));
    }
    QProcess holder;
    startAs(holder, LevelZeroUser,
            QStringList { QStringLiteral(SECURITY_CLIENT_PROBE), m_tree->binDir(), QStringLiteral("journalsql"), journal,
                          locking ? QStringLiteral("180000") : QStringLiteral("0") }
                + statements);
    QVERIFY(holder.waitForReadyRead(WaitMs));
    QCOMPARE(holder.readAllStandardOutput(), QByteArray("done\n"));
    const QByteArray before = digestOf(journal);
    QVERIFY(startGuard());

    const QString archive = m_tree->path(QStringLiteral("data/2/exports/logs.ormix"));
    std::vector<std::unique_ptr<QProcess>> attackers;
    for (int i = 0; i < (exporting ? 1 : 4); ++i) {
        attackers.push_back(std::make_unique<QProcess>());
        if (exporting)
            startAs(*attackers.back(), LevelTwoUser, probeArguments({ QStringLiteral("export"), archive }));
        else
            startAs(*attackers.back(), LevelZeroUser, probeArguments({ QStringLiteral("journal"), QStringLiteral("0"), QStringLiteral("10") }));
    }
    // Once the first request is in; a daemon held up by it never answers.
    attackers.front()->waitForReadyRead(WaitMs);
    QCOMPARE(probe(LevelThreeUser, { QStringLiteral("write"), m_tree->path(QStringLiteral("data/3/during.txt")) }, WaitMs),
             QStringList { QString() });

    const QString refusal = QStringLiteral("в журнале есть объект, которого система не создает: view inputMessages");
    const QDeadlineTimer deadline(120000);
    for (const std::unique_ptr<QProcess>& attacker : attackers) {
        QVERIFY(attacker->waitForFinished(int(deadline.remainingTime())));
        const QString results = QString::fromUtf8(attacker->readAll());
        QCOMPARE(results.count(QLatin1Char('\n')), exporting ? 1 : 10);
        if (!exporting)
            QVERIFY2(results.count(locking ? QStringLiteral("locked") : refusal) == 10, qPrintable(results));
    }
    if (exporting) {
        QVERIFY(archiveBytes(archive).contains("statistics.txt"));
        QVERIFY(contentOf(guardLog(2)).contains(refusal.toUtf8()));
    }
    if (!locking)
        QCOMPARE(digestOf(journal), before);
    holder.kill();
    holder.waitForFinished(WaitMs);
    QCOMPARE(probe(LevelZeroUser, { QStringLiteral("write"), m_tree->path(QStringLiteral("data/0/after.txt")) }, WaitMs),
             QStringList { QString() });
}

// A flood of refused requests with 30 KB paths: a few lines, each echoing a few hundred
// bytes of the path, then one line that counts the rest.
void tst_GuardTree::refusalsOfOnePeerAreSummarised()
{
    QVERIFY(startGuard());
    const QString path = QStringLiteral("/outside/%1/a.txt").arg(QString(30000, QLatin1Char('x')));
    const QStringList results = probe(LevelZeroUser, { QStringLiteral("writes"), path, QStringLiteral("500") });
    QCOMPARE(results.size(), 500);
    QCOMPARE(results.filter(QStringLiteral("Доступ к пути")).size(), 500);
    m_guard.stop();
    const QByteArray log = contentOf(guardLog(0));
    QVERIFY2(log.size() < 16 * 1024, qPrintable(QStringLiteral("%1 bytes of log").arg(log.size())));
    QVERIFY2(log.contains(QStringLiteral("повторилось ещё 497 раз").toUtf8()), log.constData());
}

void tst_GuardTree::stopEndsTheWorkInFlight_data()
{
    QTest::addColumn<QString>("work");
    QTest::addColumn<QStringList>("begun"); // the lines that show it has begun

    const QString exporting = QStringLiteral("Экспорт логов в");
    QTest::newRow("an export whose journal figures read an endless view") << "view export" << QStringList { exporting };
    // The removal and the write come once the update runs.
    QTest::newRow("a status request in a long update, a deep removal and a write beside it")
        << "long update"
        << QStringList { QStringLiteral("Добавление в журнал нового статуса"), QStringLiteral("пользователь 1, уровень секретности 3") };
    QTest::newRow("an export reading logs, another waiting for its turn") << "exports" << QStringList { exporting, exporting };
}

// SIGTERM while another account's requests are held in a statement, a tree walk, an
// archive being read or a wait for a turn: the daemon ends by itself within the wait,
// with its normal exit code, no thread left running and no lock destroyed in use.
void tst_GuardTree::stopEndsTheWorkInFlight()
{
    QFETCH(QString, work);
    QFETCH(QStringList, begun);

    const QString journal = Global::journalsFilePath(0);
    QStringList statements = EndlessView;
    if (work == QLatin1String("long update")) {
        // Two million rows of one message: each status appended to every row.
        QVERIFY(makeTestJournal(journal));
        QVERIFY(own(journal, LevelZeroUser, LevelZeroUser, 0660));
        statements = QStringList { QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 2000000) "
                                                  "INSERT INTO inputMessages (messageId, dtCreated, dtReceived, sender, receivers, "
                                                  "statuses, statusesLast, attachesCount, priority) "
                                                  "SELECT 'm1', '', '', '', '', '', '', 0, 0 FROM c") };
    }
    if (work != QLatin1String("exports")) {
        QCOMPARE(runAs(LevelZeroUser, QStringList { QStringLiteral(SECURITY_CLIENT_PROBE), m_tree->binDir(), QStringLiteral("journalsql"),
                                                    journal, QStringLiteral("0") }
                                          + statements,
                       nullptr),
                 0);
    }
    for (int i = 0; work == QLatin1String("exports") && i < 6; ++i) {
        QCOMPARE(runAs(LevelZeroUser, { QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("head -c 30M /dev/urandom > \"$0\""),
                                        m_tree->path(QStringLiteral("data/0/log/noise%1.log").arg(i)) }),
                 0);
    }
    m_tree->writeSetting(QStringLiteral("Debug/ipcExtra"), true);
    QVERIFY(startGuard());
    std::vector<std::unique_ptr<QProcess>> clients;
    const auto request = [&](uint user, const QStringList& arguments) {
        clients.push_back(std::make_unique<QProcess>());
        startAs(*clients.back(), user, probeArguments(arguments));
    };
    const QString exports = m_tree->path(QStringLiteral("data/0/exports/"));
    const auto seen = [&](const QString& line, int times) { return m_tree->logText().count(line) >= times; };
    if (work == QLatin1String("long update")) {
        request(LevelZeroUser, { QStringLiteral("journal"), QStringLiteral("0") });
        QTRY_VERIFY_WITH_TIMEOUT(seen(begun.first(), 1), 60000);
        request(LevelZeroUser, { QStringLiteral("removechain"), m_tree->path(QStringLiteral("data/0/chain")), QStringLiteral("4096") });
        request(LevelThreeUser, { QStringLiteral("write"), m_tree->path(QStringLiteral("data/3/waiting.txt")) });
    } else {
        request(LevelZeroUser, { QStringLiteral("export"), exports + QStringLiteral("first.ormix") });
        if (work == QLatin1String("exports"))
            request(LevelZeroUser, { QStringLiteral("export"), exports + QStringLiteral("second.ormix") });
    }
    for (const QString& line : qAsConst(begun))
        QTRY_VERIFY_WITH_TIMEOUT(seen(line, begun.count(line)), 60000);
    QCOMPARE(m_guard.terminate(WaitMs), 0);
    QVERIFY2(!m_tree->logText().contains(QStringLiteral("Поток не завершился при остановке")), qPrintable(m_tree->logText().right(3000)));
    QVERIFY2(!m_guard.errors().contains("destroying locked mutex"), m_guard.errors().right(1000).constData());
    // The clients end by themselves once the daemon has gone, through their own exit.
    // (waitForFinished is false for a client that has already ended.)
    for (const auto& client : clients)
        QVERIFY(client->state() == QProcess::NotRunning || client->waitForFinished(WaitMs));
}

QTEST_GUILESS_MAIN(tst_GuardTree)
#include "tst_guardtree.moc"
