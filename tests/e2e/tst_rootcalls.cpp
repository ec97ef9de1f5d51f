// Guards, by construction, that no program run as root works by name where another
// account may write: each root program's run goes under strace in a tree laid out as
// an older release left it (the relay's account owns the settings and data folders)
// and as laid out now (the levels' groups write their trees), and every call made with
// root's file rights that names a path there in a way a link, a pipe or another
// account's file could redirect (CRootCallCheck) fails the row, listed with its
// program, call, path and, under ORMIX_ROOT_CALLS_STACKS=1, its stack. A program added
// to the tree is checked by adding a row.
#include "accountsetc.h"
#include "cnotifysocket.h"
#include "crootcallcheck.h"
#include "ctreelayout.h"
#include "cworkstation.h"

#include "requireroot.h"
#include "undersanitizer.h"

#include <QTcpSocket>
#include <QtTest>

#include <csignal>
#include <unistd.h>

namespace {

const char* const RootMissing = "These cases run the programs as root and a client as another user; run the tests as root.";
const char* const RootSkipped = "Needs root to run the programs as root and a user of level 0.";

// A program under strace is many times slower, the more so on a loaded machine.
const int Timeout = 180000;
const int RequestSeconds = 30;
// The net of root's persistent route in Alpha's tree.
const QByteArray RoutedNet = "10.0.0.0";

QString fileText(const QString& path, int characters = 3000)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).right(characters) : QString();
}

bool straceTraces()
{
    QProcess strace;
    strace.start(QStringLiteral("strace"), { QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-o"),
                                              QStringLiteral("/dev/null"), QStringLiteral("true") });
    return strace.waitForFinished(Timeout) && strace.exitStatus() == QProcess::NormalExit && strace.exitCode() == 0;
}

bool listening(quint16 port)
{
    QTcpSocket probe;
    probe.connectToHost(QStringLiteral("127.0.0.1"), port);
    return probe.waitForConnected(200);
}

bool hasChildren(pid_t process)
{
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(process));
    return children.open(QIODevice::ReadOnly) && !children.readAll().trimmed().isEmpty();
}

// The process strace started, by its pid; 0 while there is none.
pid_t traced(qint64 stracePid)
{
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(stracePid));
    return children.open(QIODevice::ReadOnly) ? pid_t(children.readAll().simplified().split(' ').value(0).toLongLong()) : 0;
}

} // namespace

class tst_RootCalls : public QObject
{
    Q_OBJECT

private slots:
    void checkReadsTheTrace_data();
    void checkReadsTheTrace();
    void stacksNameTheCallers();
    void cleanup();
    void rootProgramsWorkThroughDescriptors_data();
    void rootProgramsWorkThroughDescriptors();

private:
    // One program's run, every process of it traced; empty when it ran as it should.
    using Run = QString (tst_RootCalls::*)();
    struct Program
    {
        const char* name;
        Run run;
        bool makesKey; // the tree has no IPC key yet: the program makes it
    };
    static const QVector<Program>& programs();

    QString guardAsService() { return guardRun(true); }
    QString guardInConsole() { return guardRun(false); }
    QString relayInConsole();
    QString clientSetup();
    QString clientConfiguration();
    QString clientMessages();
    QString routePrint() { return routeRun(QStringLiteral("print")); }
    QString routeApply() { return routeRun(QStringLiteral("apply")); }
    QString routeRun(const QString& command);
    QString routeEditor();
    QString installAndRemove();

    QString guardRun(bool asService);
    // A request of every kind a level-0 client may make, on Alpha's journals and tree.
    QStringList levelZeroRequests() const;
    // The guard's answers to the requests of nobody's, who reads the settings as the
    // shared group does.
    QStringList asLevelZero(const QStringList& requests) const;

    // A program of Alpha's bin/ with its arguments; ormixClient's with Alpha's root.
    QStringList inTree(const QString& program, const QStringList& arguments) const;
    QStringList client(const QStringList& arguments) const;
    // The command in a mount namespace of its own with the test's copy of /etc, whose
    // accounts it may change.
    QStringList withOwnEtc(const QStringList& command) const;

    // Starts the command under strace, which writes the next trace of the row, from
    // Alpha's root; null when it did not start.
    QProcess* startTraced(const QStringList& command,
                          const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());
    // Runs it to its end: empty when it ended with one of the codes.
    QString runTraced(const QStringList& command, const QList<int>& codes = { 0 },
                      const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());
    // Stops a daemon started so with SIGTERM: empty when it ended with 0.
    QString stopTraced(QProcess* strace);
    QString outputOf(int trace) const { return fileText(m_scratch.filePath(QStringLiteral("output%1.txt").arg(trace))); }

    // Alpha and Beta after a message each way, Alpha's tree kept.
    void prepareTrees();
    QString restoreAlpha() const;

    CWorkstation m_alpha { QStringLiteral("Alpha") };
    CWorkstation m_beta { QStringLiteral("Beta") };
    QTemporaryDir m_kept;    // Alpha's tree after a normal run
    QTemporaryDir m_scratch; // root's only: traces, outputs, the notify socket
    QStringList m_traces;    // of the row
    std::vector<std::unique_ptr<CChildProcess>> m_processes;
    bool m_prepared = false;
    quint16 m_guardPort = 0;
    CTreeLayout::Layout m_layout = CTreeLayout::Current; // of the row
    QString m_inputId;
    QString m_outputId;
};

const QVector<tst_RootCalls::Program>& tst_RootCalls::programs()
{
    static const QVector<Program> all {
        { "ormixGuard as a service, making the key", &tst_RootCalls::guardAsService, true },
        { "ormixGuard dev, making the key", &tst_RootCalls::guardInConsole, true },
        { "ormixRelay dev", &tst_RootCalls::relayInConsole, false },
        { "ormixClient setup, making the key", &tst_RootCalls::clientSetup, true },
        { "ormixClient configuration", &tst_RootCalls::clientConfiguration, false },
        { "ormixClient send, status, input and delete", &tst_RootCalls::clientMessages, false },
        { "ormixRoute print", &tst_RootCalls::routePrint, false },
        { "ormixRoute apply", &tst_RootCalls::routeApply, false },
        { "ormixPaths as root", &tst_RootCalls::routeEditor, false },
        { "ormixRelay and ormixGuard install and remove", &tst_RootCalls::installAndRemove, false },
    };
    return all;
}

void tst_RootCalls::checkReadsTheTrace_data()
{
    QTest::addColumn<QByteArray>("trace");
    QTest::addColumn<QStringList>("found"); // "program call path"

    // /t/own is another account's; /t and /t/root only root's.
    const QByteArray start = "10 execve(\"/t/bin/prog\", [\"prog\"], 0x7ffd /* 3 vars */) = 0\n";
    QTest::newRow("a single name on the folder's descriptor")
        << start + "10 openat(3</t/own>, \"key\", O_RDONLY|O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC) = 4</t/own/key>\n"
                   "10 openat(3</t/own>, \"sub\", O_RDONLY|O_NOFOLLOW|O_DIRECTORY) = 5</t/own/sub>\n"
                   "10 openat(3</t/own>, \"new\", O_WRONLY|O_CREAT|O_EXCL, 0640) = 6</t/own/new>\n"
                   "10 openat(3</t/own>, \".\", O_WRONLY|O_TMPFILE, 0640) = 7</t/own/#1 (deleted)>\n"
                   "10 mkdirat(3</t/own>, \"made\", 0770) = 0\n"
                   "10 unlinkat(3</t/own>, \"made\", AT_REMOVEDIR) = 0\n"
                   "10 renameat2(3</t/own>, \"new\", 3</t/own>, \"key\", 0) = 0\n"
                   "10 linkat(7</t/own/#1 (deleted)>, \"\", 3</t/own>, \"key\", AT_EMPTY_PATH) = 0\n"
                   "10 fchownat(7</t/own/key>, \"\", 0, 0, AT_EMPTY_PATH) = 0\n"
        << QStringList();
    QTest::newRow("a path whose folders only root writes")
        << start + "10 openat(AT_FDCWD</>, \"/t/own\", O_RDONLY|O_DIRECTORY) = 3</t/own>\n"
                   "10 openat(AT_FDCWD</>, \"/t/own/key\", O_RDONLY|O_NOFOLLOW|O_NONBLOCK) = 4</t/own/key>\n"
                   "10 chmod(\"/t/own\", 02750) = 0\n"
                   "10 openat(AT_FDCWD</>, \"/t/root/../root/x\", O_RDONLY) = 4</t/root/x>\n"
                   "10 openat(AT_FDCWD</>, \"/elsewhere/x\", O_RDONLY) = 4</elsewhere/x>\n"
        << QStringList();
    QTest::newRow("names looked up on the way through the folder")
        << start + "10 openat(AT_FDCWD</>, \"/t/own/sub/key\", O_RDONLY|O_NOFOLLOW|O_NONBLOCK) = 4</t/own/sub/key>\n"
                   "10 openat(3</t/own>, \"sub/key\", O_RDONLY|O_NOFOLLOW|O_NONBLOCK) = 4</t/own/sub/key>\n"
                   "10 mkdir(\"/t/own/sub/made\", 0770) = 0\n"
                   "10 openat(3</t>, \"own/./sub/../x\", O_RDONLY|O_NOFOLLOW|O_NONBLOCK) = -1 ENOENT (No such file or directory)\n"
                   "10 openat(3</t/own>, \"sub/\", O_RDONLY|O_NOFOLLOW|O_DIRECTORY) = 4</t/own/sub>\n"
        << QStringList { "prog openat /t/own/sub/key", "prog mkdir /t/own/sub/made", "prog openat /t/own/x",
                         "prog openat /t/own/sub" };
    QTest::newRow("the last name followed or waited on")
        << start + "10 openat(AT_FDCWD</>, \"/t/own/settings.ini\", O_RDONLY|O_CLOEXEC) = 3</t/secret>\n"
                   "10 openat(3</t/own>, \"ipc.key\", O_RDONLY|O_NOFOLLOW) = 4</t/own/ipc.key>\n"
                   "10 openat(AT_FDCWD</t/own>, \"relative\", O_WRONLY|O_CREAT|O_TRUNC, 0666) = 4</t/own/relative>\n"
                   "10 creat(\"/t/own/made\", 0666) = 4</t/own/made>\n"
                   "10 openat(3</t/own>, \"sub\", O_RDONLY|O_DIRECTORY) = 4</t/own/sub>\n"
        << QStringList { "prog openat /t/own/settings.ini", "prog openat /t/own/ipc.key", "prog openat /t/own/relative",
                         "prog creat /t/own/made", "prog openat /t/own/sub" };
    QTest::newRow("what the name leads to changed, a socket bound, a program run")
        << start + "10 chmod(\"/t/own/f\", 0640) = 0\n"
                   "10 fchmodat(3</t/own>, \"f\", 0640) = 0\n"
                   "10 fchownat(3</t/own>, \"f\", 0, 4272, AT_SYMLINK_NOFOLLOW) = 0\n"
                   "10 lchown(\"/t/own/f\", 0, 0) = 0\n"
                   "10 truncate(\"/t/own/f\", 0) = 0\n"
                   "10 bind(5<socket:[77]>, {sa_family=AF_UNIX, sun_path=\"/t/own/sock\"}, 110) = 0\n"
                   "10 bind(5<socket:[78]>, {sa_family=AF_UNIX, sun_path=@\"abstract\"}, 12) = 0\n"
                   "10 linkat(3</t/own>, \"a\", 3</t/own>, \"b\", AT_SYMLINK_FOLLOW) = 0\n"
                   "10 execve(\"/t/own/patch\", [\"patch\"], 0x7ffd /* 3 vars */) = -1 EACCES (Permission denied)\n"
        << QStringList { "prog chmod /t/own/f", "prog fchmodat /t/own/f", "prog fchownat /t/own/f", "prog lchown /t/own/f",
                         "prog truncate /t/own/f", "prog bind /t/own/sock", "prog linkat /t/own/a", "prog execve /t/own/patch" };
    QTest::newRow("a mode changed through /proc, as fchmodat does without following a link")
        << start + "10 openat(3</t/own>, \"settings.ini\", O_RDONLY|O_PATH|O_NOFOLLOW|O_CLOEXEC) = 5</t/own/settings.ini>\n"
                   "10 chmod(\"/proc/self/fd/5\", 0640) = 0\n"
                   "10 openat(3</t/root>, \"mine\", O_RDONLY|O_PATH|O_NOFOLLOW|O_CLOEXEC) = 5</t/root/mine>\n"
                   "10 chmod(\"/proc/self/fd/5\", 0640) = 0\n"
                   "10 linkat(AT_FDCWD</>, \"/proc/self/fd/6\", 3</t/own>, \"new\", AT_SYMLINK_FOLLOW) = 0\n"
        << QStringList { "prog chmod /t/own/settings.ini" };
    QTest::newRow("a thread with another account's file rights")
        << start + "10 setfsuid(4271) = 0\n"
                   "10 setfsuid(4271) = 4271\n"
                   "10 openat(AT_FDCWD</>, \"/t/own/as-peer\", O_RDONLY) = 3</t/own/as-peer>\n"
                   "10 setfsuid(0) = 4271\n"
                   "10 setfsuid(0) = 0\n"
                   "10 openat(AT_FDCWD</>, \"/t/own/as-root\", O_RDONLY) = 3</t/own/as-root>\n"
        << QStringList { "prog openat /t/own/as-root" };
    QTest::newRow("threads and processes start with their parent's rights")
        << start + "10 setfsuid(4271) = 0\n"
                   "10 clone3({flags=CLONE_VM|CLONE_FS|CLONE_THREAD, exit_signal=0, stack=0x7f, stack_size=0x7ff} <unfinished ...>\n"
                   "11 openat(AT_FDCWD</>, \"/t/own/thread-as-peer\", O_RDONLY) = 3</t/own/thread-as-peer>\n"
                   "10 <... clone3 resumed> => {parent_tid=[11]}, 88) = 11\n"
                   "10 setfsuid(0) = 4271\n"
                   "10 clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|SIGCHLD, child_tidptr=0x7f) = 12\n"
                   "12 execve(\"/t/bin/child\", [\"child\"], 0x7ffd /* 3 vars */) = 0\n"
                   "12 setresuid(-1, 4271, -1) = 0\n"
                   "12 unlink(\"/t/own/sub/dropped\") = 0\n"
                   "11 unlink(\"/t/own/sub/still-peer\") = 0\n"
                   "10 unlink(\"/t/own/sub/root\") = 0\n"
        << QStringList { "prog unlink /t/own/sub/root" };
    QTest::newRow("a call cut by another thread's, names escaped")
        << start + "10 openat(3</t/own>, \"\\320\\232\\76\", O_RDONLY <unfinished ...>\n"
                   "11 mkdirat(3</t/root>, \"x\", 0700) = 0\n"
                   "10 <... openat resumed>) = 4</t/own/\\320\\232\\76>\n"
        << QStringList { QStringLiteral("prog openat /t/own/К>") };
    QTest::newRow("a folder another account made during the run")
        << start + "10 setresuid(-1, 4271, -1) = 0\n"
                   "10 mkdir(\"/t/root/its\", 0700) = 0\n"
                   "10 setresuid(-1, 0, -1) = 0\n"
                   "10 openat(3</t/root/its>, \"x\", O_RDONLY|O_NOFOLLOW|O_NONBLOCK) = 4</t/root/its/x>\n"
                   "10 openat(AT_FDCWD</>, \"/t/root/its/y/z\", O_RDONLY|O_NOFOLLOW|O_NONBLOCK) = -1 ENOENT (No such file or directory)\n"
        << QStringList { "prog openat /t/root/its/y/z" };
}

void tst_RootCalls::checkReadsTheTrace()
{
    QFETCH(QByteArray, trace);
    QFETCH(QStringList, found);
    CRootCallCheck check(QStringLiteral("/t"));
    check.addHostileFolder(QStringLiteral("/t/own"), QStringLiteral("uid 4271"));
    check.addHostileFolder(QStringLiteral("/t/own/sub"), QStringLiteral("uid 4271"));
    QStringList calls;
    for (const CRootCallCheck::Violation& violation : check.violations(trace))
        calls << QStringLiteral("%1 %2 %3").arg(violation.program, violation.call, violation.path);
    QCOMPARE(calls, found);
}

// strace -k puts a call's stack below it; the check keeps the frames above the C library.
void tst_RootCalls::stacksNameTheCallers()
{
    const QByteArray trace = "10 execve(\"/t/bin/prog\", [\"prog\"], 0x7ffd /* 3 vars */) = 0\n"
                             "10 openat(AT_FDCWD</>, \"/t/own/key\", O_RDONLY) = 3</t/own/key>\n"
                             " > /usr/lib/x86_64-linux-gnu/libc.so.6(__open64+0x11) [0xf1234]\n"
                             " > /t/bin/prog(Global::(anonymous namespace)::readKey(QString const&)+0x2a) [0x1234]\n"
                             " > /t/bin/prog() [0x5678]\n"
                             "11 openat(AT_FDCWD</>, \"/t/root/x\", O_RDONLY) = 3</t/root/x>\n"
                             " > /t/bin/prog(other()+0x1) [0x9]\n";
    CRootCallCheck check;
    check.addHostileFolder(QStringLiteral("/t/own"), QStringLiteral("uid 4271"));
    const QList<CRootCallCheck::Violation> found = check.violations(trace);
    QCOMPARE(found.size(), 1);
    QCOMPARE(found.first().stack, QStringList({ "prog: Global::(anonymous namespace)::readKey(QString const&)", "prog [0x5678]" }));
}

void tst_RootCalls::prepareTrees()
{
    QVERIFY(m_kept.isValid() && m_scratch.isValid());
    // Kept for a look after a failed run, with the workstations' trees.
    m_scratch.setAutoRemove(qEnvironmentVariableIsEmpty("ORMIX_E2E_KEEP"));

    for (CWorkstation* station : { &m_alpha, &m_beta }) {
        CWorkstation* other = station == &m_alpha ? &m_beta : &m_alpha;
        QCOMPARE(station->install(), QString());
        QCOMPARE(station->configure({ other->asPeer() }), QString());
    }
    m_guardPort = freePort();
    m_alpha.writeSetting(QStringLiteral("Ports/securityDaemonIpc"), m_guardPort);
    m_alpha.writeSetting(QStringLiteral("Ports/singleAppIpcPort"), freePort());
    QFile routes(m_alpha.path(QStringLiteral("settings/persistentRoutes.conf")));
    QVERIFY(routes.open(QIODevice::WriteOnly) && routes.write(RoutedNet + " 255.0.0.0 192.168.1.1 0\n") > 0);
    routes.close();
    // A message each way: the journals and the message folders of both kinds are there.
    const QString attachment = m_scratch.filePath(QStringLiteral("report.bin"));
    QVERIFY(E2e::writeFile(attachment, 2000));
    QVERIFY(m_alpha.start() && m_beta.start());
    QVERIFY(!m_alpha.send({ QStringLiteral("Beta") }, { attachment }).isEmpty());
    QVERIFY(!m_beta.send({ QStringLiteral("Alpha") }, { attachment }).isEmpty());
    QVERIFY2(E2e::waitFor([this] { return !m_alpha.messageFolders("input").isEmpty() && !m_beta.messageFolders("input").isEmpty(); },
                          Timeout),
             qPrintable(m_alpha.daemonLog()));
    QVERIFY(m_alpha.stop() && m_beta.stop());
    const QString inputId = m_alpha.journalRows(QStringLiteral("SELECT messageId FROM inputMessages")).value(0).value(0).toString();
    m_outputId = m_alpha.journalRows(QStringLiteral("SELECT messageId FROM outputMessages")).value(0).value(0).toString();
    QVERIFY(!inputId.isEmpty() && !m_outputId.isEmpty());
    QCOMPARE(QProcess::execute(QStringLiteral("cp"), { QStringLiteral("-a"), m_alpha.root() + QStringLiteral("/."), m_kept.path() }), 0);
    // What an install changes instead of the machine's accounts and units.
    QVERIFY(makeAccountsEtc(m_scratch.filePath(QStringLiteral("etc"))));
    QVERIFY(QDir(m_scratch.path()).mkpath(QStringLiteral("units")));
    m_inputId = inputId;
}

void tst_RootCalls::cleanup()
{
    for (const std::unique_ptr<CChildProcess>& process : m_processes) {
        const pid_t program = traced(process->processId());
        if (program > 0)
            ::kill(program, SIGKILL);
        process->waitForFinished(Timeout);
    }
    m_processes.clear();
    m_traces.clear();
    m_beta.stop();
}

void tst_RootCalls::rootProgramsWorkThroughDescriptors_data()
{
    QTest::addColumn<int>("program");
    QTest::addColumn<int>("layout");
    for (int program = 0; program < programs().size(); ++program) {
        for (CTreeLayout::Layout layout : { CTreeLayout::OlderRelease, CTreeLayout::Current })
            QTest::addRow("%s, %s tree", programs().at(program).name, qPrintable(CTreeLayout::name(layout))) << program << int(layout);
    }
}

// The program runs in Alpha's tree as a normal run left it, laid out as the row says.
void tst_RootCalls::rootProgramsWorkThroughDescriptors()
{
    QFETCH(int, program);
    QFETCH(int, layout);
    REQUIRE_ROOT(RootMissing, RootSkipped);
    if (!straceTraces())
        QSKIP("strace is not there or may not trace here");
    if (!m_prepared) {
        m_prepared = true;
        prepareTrees();
    }
    QVERIFY2(!m_inputId.isEmpty(), "the trees were not prepared");
    QCOMPARE(restoreAlpha(), QString());
    if (programs().at(program).makesKey)
        QVERIFY(QFile::remove(m_alpha.path(QStringLiteral("settings/ipc.key"))));
    m_layout = CTreeLayout::Layout(layout);
    QCOMPARE(CTreeLayout::layOut(m_alpha.root(), m_layout), QString());
    CRootCallCheck check(QFileInfo(m_alpha.root()).canonicalFilePath());
    check.noteFolders(m_alpha.root());

    const QString failure = (this->*programs().at(program).run)();
    check.noteFolders(m_alpha.root());
    // One warning each: a long failure message is cut short.
    int found = 0;
    int watched = 0;
    for (const QString& path : qAsConst(m_traces)) {
        QFile trace(path);
        QVERIFY(trace.open(QIODevice::ReadOnly));
        int watchedHere = 0;
        const QStringList described = CRootCallCheck::describe(check.violations(trace.readAll(), &watchedHere));
        for (const QString& text : described)
            qWarning().noquote() << text;
        found += described.size();
        watched += watchedHere;
    }
    QVERIFY2(found == 0, qPrintable(QStringLiteral("%1 calls with root's rights where another account writes, above").arg(found)));
    // In an older tree every root program reads the settings folder the relay's account
    // owns: a trace that shows it in no folder another account writes missed what it
    // should show (a filter that drifted), and would pass every row.
    if (m_layout == CTreeLayout::OlderRelease)
        QVERIFY2(watched > 0, "no traced call looked a name up where another account writes");
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

QString tst_RootCalls::restoreAlpha() const
{
    QProcess shell;
    shell.setProcessChannelMode(QProcess::MergedChannels);
    shell.start(QStringLiteral("sh"), { QStringLiteral("-c"), QStringLiteral("cd \"$0\" && find . -mindepth 1 -delete && cp -a \"$1\"/. ."),
                                        m_alpha.root(), m_kept.path() });
    if (shell.waitForFinished(Timeout) && shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0)
        return QString();
    return QStringLiteral("Alpha's tree not restored: ") + QString::fromLocal8Bit(shell.readAll());
}

QStringList tst_RootCalls::inTree(const QString& program, const QStringList& arguments) const
{
    return QStringList { m_alpha.path(QStringLiteral("bin/") + program) } + arguments;
}

QStringList tst_RootCalls::client(const QStringList& arguments) const
{
    return inTree(QStringLiteral("ormixClient"), QStringList { QStringLiteral("--root"), m_alpha.root() } + arguments);
}

QStringList tst_RootCalls::withOwnEtc(const QStringList& command) const
{
    return withAccountsEtc(m_scratch.filePath(QStringLiteral("etc")), command);
}

QProcess* tst_RootCalls::startTraced(const QStringList& command, const QProcessEnvironment& environment)
{
    const int number = m_traces.size();
    m_traces << m_scratch.filePath(QStringLiteral("trace%1.txt").arg(number));
    // An earlier row's trace of that name is gone before strace starts, which may be
    // long in making its own on a loaded machine: what is read of it is this run's.
    QFile::remove(m_traces.last());
    auto strace = std::make_unique<CChildProcess>();
    QProcessEnvironment tracedEnvironment = environment;
    // The leak checker traces the program's threads at its end: not under strace.
    if (UnderAddressSanitizer)
        tracedEnvironment.insert(QStringLiteral("ASAN_OPTIONS"), environment.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    strace->setProcessEnvironment(tracedEnvironment);
    strace->setWorkingDirectory(m_alpha.root());
    strace->setStandardOutputFile(m_scratch.filePath(QStringLiteral("output%1.txt").arg(number)));
    strace->setProcessChannelMode(QProcess::MergedChannels);
    // The program ends with strace, which ends with the test.
    strace->start(QStringLiteral("strace"),
                  CRootCallCheck::straceOptions(m_traces.last(), qEnvironmentVariableIntValue("ORMIX_ROOT_CALLS_STACKS") == 1)
                      + QStringList { QStringLiteral("setpriv"), QStringLiteral("--pdeathsig"), QStringLiteral("KILL") } + command);
    if (!strace->waitForStarted(Timeout))
        return nullptr;
    m_processes.push_back(std::move(strace));
    return m_processes.back().get();
}

QString tst_RootCalls::runTraced(const QStringList& command, const QList<int>& codes, const QProcessEnvironment& environment)
{
    QProcessEnvironment withoutKernel = environment;
    // ormixRoute changes no route of this machine's.
    withoutKernel.insert(QStringLiteral("ORMIX_ROUTE_KERNEL"), QStringLiteral("off"));
    QProcess* strace = startTraced(command, withoutKernel);
    const QString text = command.join(QLatin1Char(' '));
    if (!strace)
        return text + QStringLiteral(" did not start under strace\n");
    if (!strace->waitForFinished(Timeout))
        return text + QStringLiteral(" did not end in time\n");
    const int code = strace->exitStatus() == QProcess::NormalExit ? strace->exitCode() : -1;
    return codes.contains(code) ? QString()
                                : QStringLiteral("%1 ended with %2:\n%3\n").arg(text).arg(code).arg(outputOf(m_traces.size() - 1));
}

QString tst_RootCalls::stopTraced(QProcess* strace)
{
    const pid_t program = traced(strace->processId());
    if (program <= 0 || ::kill(program, SIGTERM) != 0 || !strace->waitForFinished(Timeout))
        return QStringLiteral("the daemon did not end at SIGTERM");
    const int code = strace->exitStatus() == QProcess::NormalExit ? strace->exitCode() : -1;
    return code == 0 ? QString() : QStringLiteral("the daemon ended with %1").arg(code);
}

QStringList tst_RootCalls::levelZeroRequests() const
{
    const QDir level(m_alpha.path(QStringLiteral("data/0")));
    const QString made = level.filePath(QStringLiteral("rootCalls"));
    return { QStringLiteral("status=") + m_inputId,
             QStringLiteral("outputstatus=") + m_outputId,
             QStringLiteral("export=") + level.filePath(QStringLiteral("rootCalls.ormix")),
             QStringLiteral("ui=RootCalls/ui"),
             QStringLiteral("general=RootCalls/general"),
             QStringLiteral("control=ormixRootCalls"),
             QStringLiteral("probe=%1/textRead.txt").arg(level.path()),
             QStringLiteral("remove=%1/textRead.txt").arg(level.path()),
             QStringLiteral("remove=%1/textWrite.txt").arg(level.path()),
             // A folder of level 3, which level 0 may not probe.
             QStringLiteral("probe=%1").arg(m_alpha.path(QStringLiteral("data/3/tasks/toInterface/textRead.txt"))),
             QStringLiteral("write=%1/written.txt").arg(made),
             QStringLiteral("write=%1").arg(m_alpha.path(QStringLiteral("settings/rootCalls.txt"))),
             QStringLiteral("remove=%1/written.txt").arg(made),
             QStringLiteral("removedir=") + made };
}

QStringList tst_RootCalls::asLevelZero(const QStringList& requests) const
{
    return CPopulatedTree::requestsAsLevelZeroUser(QStringLiteral(SECURITY_CLIENT_PROBE), m_alpha.path(QStringLiteral("bin")), m_guardPort,
                                                   RequestSeconds, requests, Timeout);
}

// Start, every request kind of a level-0 client, stop.
QString tst_RootCalls::guardRun(bool asService)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("NOTIFY_SOCKET"));
    const QString notifyPath = m_scratch.filePath(QStringLiteral("notify"));
    QFile::remove(notifyPath);
    CNotifySocket manager(notifyPath);
    if (asService) {
        if (!manager.isBound())
            return QStringLiteral("no notify socket");
        environment.insert(QStringLiteral("NOTIFY_SOCKET"), notifyPath);
    }
    QProcess* guard = startTraced(inTree(QStringLiteral("ormixGuard"), asService ? QStringList() : QStringList { QStringLiteral("dev") }),
                                  environment);
    if (!guard)
        return QStringLiteral("ormixGuard did not start under strace");
    const quint16 port = m_guardPort;
    const bool ready = asService ? manager.receive(Timeout) == "READY=1"
                                 : E2e::waitFor([guard, port] { return guard->state() != QProcess::Running || listening(port); }, Timeout);
    if (!ready || guard->state() != QProcess::Running)
        return QStringLiteral("ormixGuard did not start:\n") + outputOf(0);
    const QStringList requests = levelZeroRequests();
    const QStringList answers = asLevelZero(requests);
    QString failure;
    if (answers.size() != requests.size() || answers.contains(QStringLiteral("<no answer>")))
        failure = QStringLiteral("the requests were not all answered:\n") + answers.join(QLatin1Char('\n')) + QLatin1Char('\n');
    return failure + stopTraced(guard);
}

// Start, a delivery to Beta, stop.
QString tst_RootCalls::relayInConsole()
{
    if (!m_beta.start())
        return QStringLiteral("Beta did not start");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("NOTIFY_SOCKET"));
    QProcess* relay = startTraced(inTree(QStringLiteral("ormixRelay"), { QStringLiteral("dev") }), environment);
    if (!relay)
        return QStringLiteral("ormixRelay did not start under strace");
    const quint16 port = m_alpha.ipcPort();
    if (!E2e::waitFor([relay, port] { return relay->state() != QProcess::Running || listening(port); }, Timeout)
        || relay->state() != QProcess::Running)
        return QStringLiteral("ormixRelay does not listen:\n") + outputOf(0) + m_alpha.daemonLog();
    const int received = m_beta.messageFolders("input").size();
    const QString attachment = m_scratch.filePath(QStringLiteral("report.bin"));
    QString failure;
    if (m_alpha.send({ QStringLiteral("Beta") }, { attachment }).isEmpty())
        failure = QStringLiteral("Alpha could not send\n");
    else if (!E2e::waitFor([this, received] { return m_beta.messageFolders("input").size() > received; }, Timeout))
        failure = QStringLiteral("nothing arrived at Beta\n") + m_alpha.daemonLog();
    return failure + stopTraced(relay);
}

// In the older release's tree the routes are the relay's account's file: the command
// ends with 1 and says why, without a line of the file.
QString tst_RootCalls::routeRun(const QString& command)
{
    const QStringList line = inTree(QStringLiteral("ormixRoute"), { command });
    if (m_layout == CTreeLayout::Current)
        return runTraced(line);
    QString failure = runTraced(line, { 1 });
    const QString output = outputOf(m_traces.size() - 1);
    if (!output.contains(QRegularExpression(QStringLiteral("persistentRoutes.conf не прочитан: файл принадлежит \\S+, а не root"))))
        failure += QStringLiteral("ormixRoute %1 did not name why it refused the routes:\n%2\n").arg(command, output);
    if (output.contains(QString::fromLatin1(RoutedNet)))
        failure += QStringLiteral("ormixRoute %1 showed the refused file:\n%2\n").arg(command, output);
    return failure;
}

// The route editor, elevated, shows the table ormixRoute prints (or says why it could
// not) and is closed at SIGTERM: the window keeps nothing when it closes.
QString tst_RootCalls::routeEditor()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("ORMIX_ROUTE_KERNEL"), QStringLiteral("off"));
    QProcess* strace = startTraced(inTree(QStringLiteral("ormixPaths"), {}), environment);
    if (!strace)
        return QStringLiteral("ormixPaths did not start under strace");
    QFile trace(m_traces.last());
    const auto shown = [strace, &trace] {
        const pid_t editor = traced(strace->processId());
        if (editor <= 0 || hasChildren(editor) || !trace.open(QIODevice::ReadOnly))
            return false;
        static const QRegularExpression print(QStringLiteral("execve\\(\"[^\"]*/ormixRoute\", \\[[^\\]]*\"print\"\\]"));
        const bool printed = print.match(QString::fromUtf8(trace.readAll())).hasMatch();
        trace.close();
        return printed;
    };
    if (!E2e::waitFor([strace, &shown] { return strace->state() != QProcess::Running || shown(); }, Timeout)
        || strace->state() != QProcess::Running)
        return QStringLiteral("ormixPaths did not show the routes:\n") + outputOf(m_traces.size() - 1);
    const pid_t editor = traced(strace->processId());
    if (editor <= 0 || ::kill(editor, SIGTERM) != 0 || !strace->waitForFinished(Timeout))
        return QStringLiteral("ormixPaths did not end at SIGTERM:\n") + outputOf(m_traces.size() - 1);
    return QString();
}

QString tst_RootCalls::clientSetup()
{
    // 2: written, the daemon is not running.
    return runTraced(client({ QStringLiteral("setup") }), { 0, 2 });
}

QString tst_RootCalls::clientConfiguration()
{
    return runTraced(client({ QStringLiteral("abonent"), QStringLiteral("add"), QStringLiteral("Delta") }), { 0, 2 })
        + runTraced(client({ QStringLiteral("channel"), QStringLiteral("ip"), QStringLiteral("block-size"), QStringLiteral("128") }), { 0, 2 });
}

// A message written, its status read, the received ones listed, both deleted.
QString tst_RootCalls::clientMessages()
{
    QString failure = runTraced(client({ QStringLiteral("send"), QStringLiteral("--to"), QStringLiteral("Beta"),
                                         m_scratch.filePath(QStringLiteral("report.bin")) }),
                                { 0, 2 });
    const QString sent = outputOf(m_traces.size() - 1).section(QLatin1Char(' '), 1, 1);
    for (const QStringList& arguments : { QStringList { QStringLiteral("status"), sent }, QStringList { QStringLiteral("input") },
                                          QStringList { QStringLiteral("input"), QStringLiteral("delete"), m_inputId },
                                          QStringList { QStringLiteral("delete"), sent }, QStringList { QStringLiteral("tasks") } })
        failure += runTraced(client(arguments), { 0, 2 });
    return failure;
}

// Both daemons installed as services, the relay's account made in the copy of /etc,
// then removed.
QString tst_RootCalls::installAndRemove()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ORMIX_UNIT_DIR"), m_scratch.filePath(QStringLiteral("units")));
    QString failure;
    for (const QString& verb : { QStringLiteral("install"), QStringLiteral("remove") }) {
        for (const QString& program : { QStringLiteral("ormixRelay"), QStringLiteral("ormixGuard") })
            failure += runTraced(withOwnEtc(inTree(program, { verb })), { 0 }, environment);
    }
    return failure;
}

QTEST_GUILESS_MAIN(tst_RootCalls)
#include "tst_rootcalls.moc"
