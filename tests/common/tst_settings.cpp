// Guards the settings rule: a missing or out-of-range value is replaced by its
// default and written back, only by a process that may write level 0.
#include "csettings.h"
#include "ctestinstallation.h"
#include "globalfiles.h"

#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QtTest>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Getter = std::function<QVariant(CSettings&)>;

// Each getter name in readRule_data maps to a lambda that calls that CSettings accessor, so one
// data-driven test covers every accessor. Each row's getter text must be a key here: for an
// unknown name, value() returns an empty std::function, and calling it throws
// std::bad_function_call.
const QMap<QString, Getter>& getters()
{
    // A function-local static, built on the first call and shared by every row after that.
    static const QMap<QString, Getter> map = {
        { "transportTaskMaxHops", [](CSettings& s) { return s.transportTaskMaxHops(); } },
        { "transportProtocolFreeSpaceBuffer", [](CSettings& s) { return s.transportProtocolFreeSpaceBuffer(); } },
        { "transportProtocolInterval", [](CSettings& s) { return s.transportProtocolInterval(); } },
        { "filePermissions", [](CSettings& s) { return s.filePermissions(); } },
        { "transportAbonentPriorityHigh", [](CSettings& s) { return s.transportAbonentPriorityHigh(); } },
        { "transportAbonentPriorityLow", [](CSettings& s) { return s.transportAbonentPriorityLow(); } },
        { "transportAbonentSmallSize", [](CSettings& s) { return s.transportAbonentSmallSize(); } },
        { "debugTransportTransit", [](CSettings& s) { return s.debugTransportTransit(); } },
        { "debugIpcData", [](CSettings& s) { return s.debugIpcData(); } },
    };
    return map;
}

// Runs the first argument as the program, with the rest as its arguments. With asNobody it runs
// under setpriv as uid and gid 65534 with supplementary groups cleared, so a root test run still
// meets permission bits. Returns trimmed stdout followed by the untrimmed stderr, or "timed out"
// after 10 s.
QString runProbe(const QStringList& arguments, bool asNobody)
{
    QProcess probe;
    if (asNobody) {
        probe.setProgram(QStringLiteral("setpriv"));
        // setpriv takes its own options first, then the program to run and that program's
        // arguments.
        probe.setArguments(QStringList { "--reuid=65534", "--regid=65534", "--clear-groups", arguments.first() }
                           + arguments.mid(1));
    } else {
        probe.setProgram(arguments.first());
        probe.setArguments(arguments.mid(1));
    }
    probe.start();
    // On timeout the child is killed and waited for up to 1 s more, so it has ended before
    // QProcess goes out of scope.
    if (!probe.waitForFinished(10000)) {
        probe.kill();
        probe.waitForFinished(1000);
        return QStringLiteral("timed out");
    }
    // Stdout comes first, so the probe's printed value starts the text and any warning on stderr
    // follows it.
    return QString::fromUtf8(probe.readAllStandardOutput()).trimmed() + QString::fromUtf8(probe.readAllStandardError());
}

// An unreadable or absent file reads as "<missing>". A before/after comparison therefore also
// catches a file created where none existed.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class tst_Settings : public QObject
{
    Q_OBJECT

private slots:
    void readRule_data();
    void readRule();
    void changeByAnotherProcessIsSeen();
    void loadingHandsOverFileDefaults();
    void readOnlyProcessNeverWrites_data();
    void readOnlyProcessNeverWrites();
    void newFileIsNotWorldWritable();
    void plantedLinkIsNotWrittenThrough();
    void concurrentWritersKeepEachOthersKeys();
};

void tst_Settings::readRule_data()
{
    QTest::addColumn<QString>("getter");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("stored"); // invalid: key missing
    QTest::addColumn<QVariant>("expected");
    QTest::addColumn<QString>("inFile"); // what the file holds afterwards

    const QString hops = "Details/transportTaskMaxHops";
    // These rows show a 5..255 range with default 20: 4, 256 and -7 are replaced and 20 is written
    // back, while the ends 5 and 255 are kept as stored.
    QTest::newRow("missing ranged int") << "transportTaskMaxHops" << hops << QVariant() << QVariant(20) << "20";
    QTest::newRow("below range") << "transportTaskMaxHops" << hops << QVariant(4) << QVariant(20) << "20";
    QTest::newRow("above range") << "transportTaskMaxHops" << hops << QVariant(256) << QVariant(20) << "20";
    QTest::newRow("low end kept") << "transportTaskMaxHops" << hops << QVariant(5) << QVariant(5) << "5";
    QTest::newRow("high end kept") << "transportTaskMaxHops" << hops << QVariant(255) << QVariant(255) << "255";
    QTest::newRow("negative replaced") << "transportTaskMaxHops" << hops << QVariant(-7) << QVariant(20) << "20";
    QTest::newRow("word outside range") << "transportTaskMaxHops" << hops << QVariant("many") << QVariant(20) << "20";
    // The text converts to 0, which this key accepts, so the getter returns 0 and nothing is
    // written back: the file still holds "many".
    QTest::newRow("word reads 0 inside range")
        << "transportProtocolFreeSpaceBuffer" << "Details/transportProtocolFreeSpaceBuffer" << QVariant("many")
        << QVariant(0) << "many";
    const QString tick = "Details/transportProtocolInterval";
    // Both 0 and 101 lie outside this key's range, and "fast" converts to 0. Each is replaced by
    // 10.
    QTest::newRow("tick interval 0") << "transportProtocolInterval" << tick << QVariant(0) << QVariant(10) << "10";
    QTest::newRow("tick interval 101") << "transportProtocolInterval" << tick << QVariant(101) << QVariant(10) << "10";
    QTest::newRow("tick interval text") << "transportProtocolInterval" << tick << QVariant("fast") << QVariant(10) << "10";
    QTest::newRow("missing big default") << "transportAbonentSmallSize" << "Details/transportAbonentSmallSize"
                                         << QVariant() << QVariant(1048576) << "1048576";

    const QString permissions = "Permissions/filePermissions";
    // inFile holds the decimal form of the number: 0x6010 is 24592 and 0x6660 is 26208. 0x6010 has
    // only a group bit beyond the owner's and is kept.
    QTest::newRow("permissions checked as a number")
        << "filePermissions" << permissions << QVariant(0x6010) << QVariant(0x6010) << "24592";
    // Together with the rows below: a stored value with any bit in the lowest hex digit (others'
    // bits) is replaced by 0x6660. This covers 0x7666, 0x6666 and even 0x6001.
    QTest::newRow("permissions out of range")
        << "filePermissions" << permissions << QVariant(0x7666) << QVariant(0x6660) << "26208";
    // The text "0x6666" ends up replaced by the default, the same as the number 0x6666.
    QTest::newRow("permissions in hex notation")
        << "filePermissions" << permissions << QVariant("0x6666") << QVariant(0x6660) << "26208";
    QTest::newRow("permissions missing") << "filePermissions" << permissions << QVariant() << QVariant(0x6660) << "26208";
    QTest::newRow("permissions with every bit for others")
        << "filePermissions" << permissions << QVariant(0x6666) << QVariant(0x6660) << "26208";
    QTest::newRow("permissions with others' execute only")
        << "filePermissions" << permissions << QVariant(0x6001) << QVariant(0x6660) << "26208";

    // The priority keys have no range. A missing key takes its default of 6, and a negative -3 is
    // kept.
    QTest::newRow("unranged missing") << "transportAbonentPriorityHigh" << "Details/transportAbonentPriorityHigh"
                                      << QVariant() << QVariant(6) << "6";
    QTest::newRow("unranged negative kept") << "transportAbonentPriorityLow" << "Details/transportAbonentPriorityLow"
                                            << QVariant(-3) << QVariant(-3) << "-3";

    const QString transit = "Debug/transportTransit";
    // Each bool key has its own default when missing (true for transit, false for ipcData). Stored
    // text is left as written; "yes" reads true, while "", "0" and "FALSE" read false. Results
    // compare as 1 and 0 through toInt.
    QTest::newRow("bool missing true default") << "debugTransportTransit" << transit << QVariant() << QVariant(true) << "true";
    QTest::newRow("bool missing false default") << "debugIpcData" << "Debug/ipcData" << QVariant() << QVariant(false) << "false";
    QTest::newRow("bool yes") << "debugTransportTransit" << transit << QVariant("yes") << QVariant(true) << "yes";
    QTest::newRow("bool empty") << "debugTransportTransit" << transit << QVariant("") << QVariant(false) << "";
    QTest::newRow("bool zero") << "debugTransportTransit" << transit << QVariant("0") << QVariant(false) << "0";
    QTest::newRow("bool FALSE") << "debugTransportTransit" << transit << QVariant("FALSE") << QVariant(false) << "FALSE";
}

// Writing Details/other first makes the file exist in every row, so "missing" means a missing key,
// not a missing file. CSettings lives in an inner block, so it is gone before readSetting inspects
// the file.
void tst_Settings::readRule()
{
    QFETCH(QString, getter);
    QFETCH(QString, key);
    QFETCH(QVariant, stored);
    QFETCH(QVariant, expected);
    QFETCH(QString, inFile);

    CTestInstallation tree;
    tree.writeSetting(QStringLiteral("Details/other"), 1);
    if (stored.isValid())
        tree.writeSetting(key, stored);
    QVariant result;
    {
        CSettings settings;
        result = getters().value(getter)(settings);
    }
    QCOMPARE(result.toInt(), expected.toInt());
    QCOMPARE(tree.readSetting(key).toString(), inFile);
}

// The second CSettings must pick up a file rewritten behind its back with raw CRLF INI text. The
// value 9 is inside 5..255, so it is read unchanged.
void tst_Settings::changeByAnotherProcessIsSeen()
{
    CTestInstallation tree;
    tree.writeSetting(QStringLiteral("Details/transportTaskMaxHops"), 7);
    QCOMPARE(CSettings().transportTaskMaxHops(), 7);

    QTest::qWait(20); // a later modification time than the one seen
    QFile file(tree.path(QStringLiteral("settings/settings.ini")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("[Details]\r\ntransportTaskMaxHops=9\r\n");
    file.close();

    QCOMPARE(CSettings().transportTaskMaxHops(), 9);
}

// The file services take their modes and time limit from the settings of the tree in
// use: a tree's own values when it loads, and the next tree's once it is in use.
void tst_Settings::loadingHandsOverFileDefaults()
{
    CTestInstallation first;
    first.writeSetting(QStringLiteral("Permissions/filePermissions"), 0x6600);
    first.writeSetting(QStringLiteral("Permissions/dirPermissions"), 0x7700);
    first.writeSetting(QStringLiteral("Details/maxWritingTime"), 250);
    // A temporary CSettings is built and destroyed in this statement. Building it is what loads
    // the tree's values into Global::fileDefaults().
    CSettings();
    QCOMPARE(Global::fileDefaults().filePermissions, 0x6600);
    QCOMPARE(Global::fileDefaults().dirPermissions, 0x7700);
    QCOMPARE(Global::fileDefaults().maxWritingTime, 250);

    // The second tree stores only an out-of-range dirPermissions. All three values must fall back
    // to a default-built Global::FileDefaults, with nothing of the first tree's left over, and the
    // file gets the default dirPermissions written back.
    CTestInstallation second;
    second.writeSetting(QStringLiteral("Permissions/dirPermissions"), 0x7000); // below the range
    CSettings();
    QCOMPARE(Global::fileDefaults().filePermissions, Global::FileDefaults().filePermissions);
    QCOMPARE(Global::fileDefaults().dirPermissions, Global::FileDefaults().dirPermissions);
    QCOMPARE(Global::fileDefaults().maxWritingTime, Global::FileDefaults().maxWritingTime);
    QCOMPARE(second.readSetting(QStringLiteral("Permissions/dirPermissions")).toInt(), Global::FileDefaults().dirPermissions);
}

void tst_Settings::readOnlyProcessNeverWrites_data()
{
    QTest::addColumn<bool>("fileExists");
    QTest::newRow("file present") << true;
    QTest::newRow("file missing") << false;
}

// Stored 300 is outside 5..255, so a writing process would replace it. The probe must still print
// 20 on its first line, yet leave the file's bytes (or its absence) untouched.
void tst_Settings::readOnlyProcessNeverWrites()
{
    QFETCH(bool, fileExists);
    const bool root = geteuid() == 0;

    CTestInstallation tree;
    const QString settingsPath = tree.path(QStringLiteral("settings/settings.ini"));
    if (fileExists)
        tree.writeSetting(QStringLiteral("Details/transportTaskMaxHops"), 300);
    // Everything may be written by anyone but the settings folder, the level-0 data
    // tree and settings.ini itself included, so only the rule keeps the process from
    // writing.
    QDir().mkpath(tree.path(QStringLiteral("data/0")));
    // 0x7777 as QFile::Permissions sets read, write and execute for owner, user, group and others.
    const QFile::Permissions open = QFile::Permissions(0x7777);
    QVERIFY(QFile::setPermissions(tree.root(), open));
    QVERIFY(QFile::setPermissions(tree.path(QStringLiteral("data")), open));
    QVERIFY(QFile::setPermissions(tree.path(QStringLiteral("data/0")), open));
    // Root ignores permission bits, so a root run keeps owner write here and runs the probe as uid
    // 65534, which falls under others' r-x. Otherwise 0x5555 gives everyone read and execute only.
    QVERIFY(QFile::setPermissions(tree.path(QStringLiteral("settings")), QFile::Permissions(root ? 0x7755 : 0x5555)));
    if (fileExists)
        QVERIFY(QFile::setPermissions(settingsPath, QFile::Permissions(0x6666)));
    // The probe is run from a copy inside the tree, whose folders were opened to everyone above.
    const QString probe = tree.path(QStringLiteral("bin/foundationprobe"));
    QVERIFY(QFile::copy(QStringLiteral(FOUNDATION_PROBE), probe));
    const QByteArray before = readAll(settingsPath);

    const QString output = runProbe({ probe, tree.binDir(), "setting", "Details/transportTaskMaxHops", "20", "5", "255" }, root);

    QCOMPARE(output.section(QLatin1Char('\n'), 0, 0), QStringLiteral("20"));
    QCOMPARE(readAll(settingsPath), before);
}

// Only the daemons' accounts write the settings; every user reads them through the
// folder's group, which the set-group-id folder hands on to its files.
void tst_Settings::newFileIsNotWorldWritable()
{
    // With the settings folder removed, CSettings must create both the folder and the file;
    // reading one getter makes it write the missing default back.
    CTestInstallation tree;
    QDir(tree.path(QStringLiteral("settings"))).removeRecursively();
    {
        CSettings settings;
        settings.transportTaskMaxHops();
    }
    struct stat file {};
    struct stat folder {};
    // Plain stat is used because QFile::Permissions has no flag for the set-group-id bit. The
    // expected modes below are octal, not the hex Qt flags used elsewhere.
    QCOMPARE(::stat(QFile::encodeName(tree.path(QStringLiteral("settings/settings.ini"))).constData(), &file), 0);
    QCOMPARE(::stat(QFile::encodeName(tree.path(QStringLiteral("settings"))).constData(), &folder), 0);
    QCOMPARE(file.st_mode & 07777, mode_t(0640));
    QCOMPARE(folder.st_mode & 07777, mode_t(02750));
}

void tst_Settings::plantedLinkIsNotWrittenThrough()
{
    // A member of the group that may write the settings folder swaps settings.ini for
    // a link to a file of root's; the process writing back a default must not follow it.
    CTestInstallation tree;
    // The victim is given 0x6400: owner read/write plus the user read flag, nothing for group or
    // others.
    const QString settingsPath = tree.path(QStringLiteral("settings/settings.ini"));
    const QString victim = tree.path(QStringLiteral("victim.conf"));
    QFile file(victim);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[General]\nowner=root\n");
    file.close();
    QVERIFY(QFile::setPermissions(victim, QFile::Permissions(0x6400)));
    QVERIFY(QFile::link(victim, settingsPath));
    const QByteArray before = readAll(victim);

    // Run as the current user without setpriv, so the probe can read through the link, and only
    // its own rule keeps it from writing.
    const QString output = runProbe({ FOUNDATION_PROBE, tree.binDir(), "setting", "Details/transportTaskMaxHops", "20", "5", "255" }, false);

    // The victim holds no transportTaskMaxHops, so the probe prints the default and must then
    // report that the change was not written.
    QVERIFY(output.startsWith(QStringLiteral("20")));
    QVERIFY2(output.contains(QStringLiteral("изменения настроек не записаны")), qPrintable(output));
    QCOMPARE(readAll(victim), before);
    // Masking with 0xF0FF drops the user flags, which depend on who runs the test. Owner, group
    // and other bits must stay exactly as set.
    QCOMPARE(int(QFileInfo(victim).permissions() & 0xF0FF), 0x6400 & 0xF0FF);
    QVERIFY(QFileInfo(settingsPath).isSymLink());
}

// Two processes write defaults back at the same time: each write goes on top of the
// other's, none is lost.
void tst_Settings::concurrentWritersKeepEachOthersKeys()
{
    // Two probes run at once, each writing 25 keys (first0..first24 and second0..second24). Every
    // one of the 50 must read 1 afterwards, so neither writer's save may drop the other's keys.
    CTestInstallation tree;
    QProcess first;
    QProcess second;
    first.start(QStringLiteral(FOUNDATION_PROBE), { tree.binDir(), "settings", "Details/first", "25" });
    second.start(QStringLiteral(FOUNDATION_PROBE), { tree.binDir(), "settings", "Details/second", "25" });
    QVERIFY(first.waitForFinished(60000) && second.waitForFinished(60000));
    QSettings file(tree.path(QStringLiteral("settings/settings.ini")), QSettings::IniFormat);
    for (int i = 0; i < 25; ++i) {
        QCOMPARE(file.value(QStringLiteral("Details/first%1").arg(i)).toInt(), 1);
        QCOMPARE(file.value(QStringLiteral("Details/second%1").arg(i)).toInt(), 1);
    }
}

QTEST_GUILESS_MAIN(tst_Settings)
#include "tst_settings.moc"
