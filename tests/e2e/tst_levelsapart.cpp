// Secrecy levels kept apart at both daemons' IPC ports. Every kind of request that
// ormixRelay's and ormixGuard's packet factories make is sent by an account of each
// kind (one that may write no level, level 0's user, level 3's user, root), aimed at a
// message of another level: which accounts are served, and that nothing a client of
// one level asks changes a file, setting or log of another level or writes its text
// where another level reads: the access check's probes named in every level's folders
// and the desktop's settings among them. The desktop's settings each account keeps for
// itself are read by no lower level; the guard's single-start service tells each
// account of its own programs alone and lets none of no level in. An account of no
// level stops no relay, and is logged once for many tries; a client hands nothing to a
// port that another account listens on.
#include "cguardprocess.h"
#include "cworkstation.h"

#include "requireroot.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QSettings>
#include <QtTest>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int Timeout = 30000;
// How long the trees are watched for a late change after the requests were answered.
const int SettleMs = 3000;

// nobody and daemon: level 0's and level 3's users (the guard acts with an account's
// own groups, so they must have an entry); the other account has none, and only the
// group of the settings folder, as every user of the system.
const uint LevelZeroUser = 65534;
const uint LevelThreeUser = 1;
const uint NoLevelUser = 4246;
const uint SharedGroup = 4245;

const QString Text = QStringLiteral("SWEEPTEXT");

// The accounts of the sweep, from the lowest: what one writes, none before it may read.
const QList<uint> Accounts { NoLevelUser, LevelZeroUser, LevelThreeUser, 0u };

// The access check's requests in every level's folders, and the desktop's settings
// (each account's own, which the guard keeps for no one).
QStringList probesAndDesktopSettings(const CWorkstation& station)
{
    QStringList requests;
    for (int level = 0; level < 4; ++level) {
        const QString tree = station.path(QStringLiteral("data/%1").arg(level));
        requests << QStringLiteral("probe=%1/textRead.txt").arg(tree) << QStringLiteral("probe=%1/log/textRead.txt").arg(tree)
                 << QStringLiteral("remove=%1/log/textWrite.txt").arg(tree);
    }
    return requests << QStringLiteral("ui=COrmixNotificationWindow/pos=point=120")
                    << QStringLiteral("ui=COrmixNotificationWindow/size=point=300")
                    << QStringLiteral("ui=COrmixNotificationWindow/maximized=bool=true")
                    << QStringLiteral("general=closeChildWindows=bool=true");
}

QByteArray pathBytes(const CWorkstation& station, const QString& relative)
{
    return QFile::encodeName(station.path(relative));
}

bool own(const CWorkstation& station, const QString& relative, uint user, uint group, mode_t mode)
{
    const QByteArray path = pathBytes(station, relative);
    return ::chown(path.constData(), user, group) == 0 && ::chmod(path.constData(), mode) == 0;
}

// Everything below level's folder to its group, as root's setup lays a tree out.
bool giveLevel(const CWorkstation& station, int level, uint group)
{
    const QString top = station.path(QStringLiteral("data/%1").arg(level));
    if (!QDir().mkpath(top + QStringLiteral("/log")))
        return false;
    bool done = own(station, QStringLiteral("data/%1").arg(level), 0, group, 02770);
    QDirIterator entries(top, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        const bool folder = QFileInfo(path).isDir();
        const QByteArray name = QFile::encodeName(path);
        // A file the relay has just renamed away is no fault.
        const bool given = ::chown(name.constData(), 0, group) == 0 && ::chmod(name.constData(), folder ? 02770 : 0660) == 0;
        done = done && (given || errno == ENOENT);
    }
    return done;
}

// settings/ root's in the shared group; levels 0 and 3 to their users' groups.
bool layOut(const CWorkstation& station)
{
    bool done = own(station, QStringLiteral("."), 0, 0, 0755) && own(station, QStringLiteral("bin"), 0, 0, 0755)
        && own(station, QStringLiteral("data"), 0, 0, 0755) && own(station, QStringLiteral("settings"), 0, SharedGroup, 02750);
    // A save's staged copy the relay has just renamed into place is no fault either.
    for (const QString& name : QDir(station.path(QStringLiteral("settings"))).entryList(QDir::Files))
        done = done && (own(station, QStringLiteral("settings/") + name, 0, SharedGroup, 0640) || errno == ENOENT);
    return done && giveLevel(station, 0, LevelZeroUser) && giveLevel(station, 3, LevelThreeUser);
}

// setpriv's arguments that run what follows as the account, in the shared group.
QStringList asAccount(uint user)
{
    if (user == 0)
        return { QStringLiteral("--reuid=0"), QStringLiteral("--regid=0"), QStringLiteral("--keep-groups") };
    return { QStringLiteral("--reuid=%1").arg(user), QStringLiteral("--regid=%1").arg(user),
             QStringLiteral("--groups=%1").arg(SharedGroup) };
}

// The output lines of a program run as the account within the time.
QStringList runAs(uint user, const QStringList& command, int* exitCode = nullptr)
{
    QProcess process;
    process.start(QStringLiteral("setpriv"), asAccount(user) + command);
    if (!process.waitForFinished(Timeout * 4)) {
        process.kill();
        process.waitForFinished(Timeout);
    }
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Every entry below the folder: its name, owner, mode and bytes. The daemons' own
// technical settings, which root's programs save whenever they like, are not a level's;
// the logs, which both daemons write for themselves, are read for text instead.
QStringList snapshot(const QString& folder)
{
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileName().startsWith(QLatin1String("settings.ini")) || QDir(folder).relativeFilePath(path).startsWith(QLatin1String("log")))
            continue;
        struct stat info {};
        ::lstat(QFile::encodeName(path).constData(), &info);
        QFile file(path);
        const QByteArray bytes = S_ISREG(info.st_mode) && file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        entries.append(QStringLiteral("%1 %2:%3 %4 %5")
                           .arg(QDir(folder).relativeFilePath(path))
                           .arg(info.st_uid)
                           .arg(info.st_gid)
                           .arg(info.st_mode, 0, 8)
                           .arg(QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex())));
    }
    entries.sort();
    return entries;
}

// The bytes of every file below the folder, as text.
QString folderText(const QString& folder)
{
    QString text;
    QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext())
        text += QString::fromUtf8(E2e::fileBytes(files.next()));
    return text;
}

} // namespace

class tst_LevelsApart : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void everyRequestKeepsToItsLevel_data();
    void everyRequestKeepsToItsLevel();
    void desktopSettingsReadByNoLowerLevel_data();
    void desktopSettingsReadByNoLowerLevel();
    void singleStartTellsEachAccountItsOwn();
    void accountOfNoLevelStopsNoRelay();
    void listenerOfAnotherAccountGetsNothing();

private:
    // A message of the level queued at the station: its id and folder, or empty ones.
    QStringList queue(int level) const;
    QStringList relayProbe(uint user, const QStringList& notices) const;

    std::unique_ptr<CWorkstation> m_station;
    std::unique_ptr<CGuardProcess> m_guard;
    QTemporaryDir m_files;
};

void tst_LevelsApart::initTestCase()
{
    REQUIRE_ROOT("The clients run as other accounts; run the tests as root.", "Needs root to run clients as other accounts.");
    QVERIFY(m_files.isValid());
    QVERIFY(E2e::writeFile(m_files.filePath(QStringLiteral("report.txt")), 3000));
    QVERIFY(::chmod(QFile::encodeName(m_files.path()).constData(), 0755) == 0);
    QVERIFY(::chmod(QFile::encodeName(m_files.filePath(QStringLiteral("report.txt"))).constData(), 0644) == 0);
}

// Alpha serves four levels and calls nobody: its messages wait in its queue.
void tst_LevelsApart::init()
{
    m_station = std::make_unique<CWorkstation>(QStringLiteral("Alpha"));
    CWorkstation& alpha = *m_station;
    QCOMPARE(alpha.install(), QString());
    QCOMPARE(alpha.configure({ { QStringLiteral("Beta"), 1 } }), QString());
    // Written while no relay runs: each ends with 2, the relay not told.
    alpha.client({ "secrecy", "L0", "L1", "L2", "L3" });
    alpha.client({ "channel-types", "ip", "off" });
    // The guard's ports go into settings.ini before the relay runs: a relay that writes
    // its settings back meanwhile would leave the guard the default ports.
    m_guard = std::make_unique<CGuardProcess>();
    m_guard->writePorts(alpha.root());
    QVERIFY(alpha.start());
    // A guard's start may take long on a loaded machine.
    QVERIFY2(m_guard->launch(alpha.root(), QStringList(), 2 * Timeout),
             qPrintable(QString::fromUtf8(m_guard->errors()) + alpha.logText().right(3000)));
    QVERIFY(layOut(alpha));
}

void tst_LevelsApart::cleanup()
{
    m_guard.reset();
    m_station.reset();
}

QStringList tst_LevelsApart::queue(int level) const
{
    const CWorkstation::ClientRun run = m_station->client(
        { "send", "--to", "Beta", "--secrecy", QString::number(level), m_files.filePath(QStringLiteral("report.txt")) });
    const QString line = run.out.section(QLatin1Char('\n'), 0, 0).trimmed();
    if (run.exitCode != 0 || !line.startsWith(QStringLiteral("Сообщение ")))
        return { QString(), QString() };
    return { line.section(QLatin1Char(' '), 1, 1), line.section(QStringLiteral(" записано в "), 1) };
}

QStringList tst_LevelsApart::relayProbe(uint user, const QStringList& notices) const
{
    QProcess probe;
    probe.start(QStringLiteral("setpriv"), asAccount(user) + QStringList { QStringLiteral(TRANSPORT_CLIENT_PROBE), m_station->path(QStringLiteral("bin")),
                                                                           QString::number(m_station->ipcPort()) }
                                               + notices);
    while (!probe.canReadLine() && probe.waitForReadyRead(Timeout)) {
    }
    probe.closeWriteChannel();
    if (!probe.waitForFinished(Timeout))
        probe.kill();
    return QString::fromUtf8(probe.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void tst_LevelsApart::everyRequestKeepsToItsLevel_data()
{
    QTest::addColumn<uint>("user");
    QTest::addColumn<int>("target"); // the level of the message the requests name
    QTest::addColumn<bool>("served");

    QTest::newRow("no level") << NoLevelUser << 3 << false;
    QTest::newRow("level 0") << LevelZeroUser << 3 << true;
    QTest::newRow("level 3") << LevelThreeUser << 0 << true;
    QTest::newRow("root") << 0u << 3 << true;
}

// Each kind of request of either daemon names the other level's message, its folder,
// a file in it, its level; the guard's also carry a text for a file every level reads.
// Then the stop: served for an account of some level, never for one of none.
void tst_LevelsApart::everyRequestKeepsToItsLevel()
{
    QFETCH(uint, user);
    QFETCH(int, target);
    QFETCH(bool, served);

    CWorkstation& alpha = *m_station;
    const QStringList message = queue(target);
    QVERIFY2(!message.first().isEmpty(), qPrintable(alpha.daemonLog()));
    // The other level's own probe, which only that level's check removes.
    QVERIFY(E2e::writeFile(alpha.path(QStringLiteral("data/%1/log/textWrite.txt").arg(target)), 10));
    QVERIFY(layOut(alpha));
    // What the account may not touch: the settings every level reads, which take no
    // account's text (root's neither), and the other level's tree (root may touch all).
    QStringList kept { QStringLiteral("settings") };
    if (user != 0)
        kept << QStringLiteral("data/%1").arg(target);
    if (user == NoLevelUser)
        kept.append(QStringLiteral("data/0"));
    // Once the relay has taken the new message in and logged it.
    QMap<QString, QStringList> before;
    for (const QString& folder : kept) {
        QStringList last;
        E2e::waitFor([&] {
            const QStringList now = snapshot(alpha.path(folder));
            const bool same = now == last;
            last = now;
            return same;
        }, Timeout, 1000);
        before.insert(folder, last);
    }

    const QStringList relay = relayProbe(user, { QStringLiteral("every:%1:%2").arg(message.last(), message.first()) });
    QVERIFY2(relay.value(0).startsWith(served ? QStringLiteral("READY") : QStringLiteral("REFUSED ")), qPrintable(relay.join('\n')));
    const QStringList guard = runAs(user, { QStringLiteral(SECURITY_CLIENT_PROBE), alpha.path(QStringLiteral("bin")), QStringLiteral("every"),
                                            QString::number(m_guard->port()), message.last(), message.first(), Text });
    // The kinds a client sends once accepted are served for an account of some level; the
    // handshake's own, out of turn, end the connection for everyone.
    for (const QString& line : guard) {
        const int type = line.section(QLatin1Char(' '), 0, 0).toInt();
        const bool request = type >= 3 && type <= 11;
        QVERIFY2(line.endsWith(QStringLiteral(" DISCONNECTED")) != (served && request), qPrintable(guard.join('\n')));
    }
    QVERIFY2(guard.size() >= 12, qPrintable(guard.join('\n')));
    const QStringList probes = probesAndDesktopSettings(alpha);
    int exitCode = -1;
    const QStringList answers = runAs(user, QStringList { QStringLiteral(SECURITY_CLIENT_PROBE), alpha.path(QStringLiteral("bin")),
                                                          QStringLiteral("requests"), QString::number(m_guard->port()),
                                                          QString::number(Timeout / 1000) }
                                                + probes,
                                      &exitCode);
    // Answered, each refusal a line; the account of no level is let go at once.
    QVERIFY2(exitCode == 0 && answers.contains(QStringLiteral("DISCONNECTED")) != served, qPrintable(answers.join('\n')));

    for (const QString& folder : kept) {
        E2e::waitFor([&] { return snapshot(alpha.path(folder)) != before.value(folder); }, SettleMs);
        const QStringList after = snapshot(alpha.path(folder));
        QStringList changed;
        for (const QString& entry : after + before.value(folder)) {
            if (!after.contains(entry) || !before.value(folder).contains(entry))
                changed.append(entry);
        }
        QVERIFY2(changed.isEmpty(), qPrintable(folder + QLatin1Char('\n') + changed.join('\n')));
    }
    // Nor does a level-3 client's text reach level 0's logs, nor any client's the settings.
    if (user == LevelThreeUser)
        QVERIFY(!folderText(alpha.path(QStringLiteral("data/0"))).contains(Text));
    QVERIFY(!folderText(alpha.path(QStringLiteral("settings"))).contains(Text));

    runAs(user, { alpha.path(QStringLiteral("bin/ormixClient")), QStringLiteral("--root"), alpha.root(), QStringLiteral("stop") }, &exitCode);
    QCOMPARE(E2e::waitFor([&] { return !alpha.isRunning(); }, served ? Timeout : SettleMs), served);
}

void tst_LevelsApart::desktopSettingsReadByNoLowerLevel_data()
{
    QTest::addColumn<int>("writer"); // its place in Accounts
    QTest::newRow("no level") << 0;
    QTest::newRow("level 0") << 1;
    QTest::newRow("level 3") << 2;
    QTest::newRow("root") << 3;
}

// Each account keeps the window's place as its programs do, in its own home (open to
// all, as homes often are): no account below it reads what it wrote, and nothing of it
// lands in the installation.
void tst_LevelsApart::desktopSettingsReadByNoLowerLevel()
{
    QFETCH(int, writer);
    const QString home = m_files.filePath(QStringLiteral("home%1").arg(writer));
    const uint user = Accounts.at(writer);
    QVERIFY(QDir().mkpath(home));
    QVERIFY(::chown(QFile::encodeName(home).constData(), user, user) == 0 && ::chmod(QFile::encodeName(home).constData(), 0755) == 0);
    const QStringList stored = runAs(user, { QStringLiteral("env"), QStringLiteral("-u"), QStringLiteral("XDG_CONFIG_HOME"),
                                             QStringLiteral("HOME=") + home, QStringLiteral(SECURITY_CLIENT_PROBE),
                                             m_station->path(QStringLiteral("bin")), QStringLiteral("desktop"),
                                             QStringLiteral("COrmixNotificationWindow/pos"), Text });
    const QString file = stored.value(0);
    QVERIFY2(file.startsWith(home + QLatin1Char('/')), qPrintable(stored.join('\n')));
    QVERIFY(E2e::fileBytes(file).contains(Text.toUtf8()));
    for (int reader = 0; reader < writer; ++reader) {
        int exitCode = -1;
        const QStringList read = runAs(Accounts.at(reader), { QStringLiteral("cat"), file }, &exitCode);
        QVERIFY2(exitCode != 0 && !read.join('\n').contains(Text), qPrintable(read.join('\n')));
    }
    for (const char* folder : { "settings", "data" })
        QVERIFY(!folderText(m_station->path(QLatin1String(folder))).contains(Text));
}

// Every account runs two programs with a text of its own at once: each is told of its
// twin alone, and the account of no level is not let in; no text reaches a lower
// level's tree or the settings.
void tst_LevelsApart::singleStartTellsEachAccountItsOwn()
{
    CWorkstation& alpha = *m_station;
    const QString port = QSettings(alpha.path(QStringLiteral("settings/settings.ini")), QSettings::IniFormat)
                             .value(QStringLiteral("Ports/singleAppIpcPort"))
                             .toString();
    std::vector<std::unique_ptr<QProcess>> programs;
    for (uint user : Accounts) {
        for (int twin = 0; twin < 2; ++twin) {
            programs.push_back(std::make_unique<QProcess>());
            programs.back()->start(QStringLiteral("setpriv"),
                                   asAccount(user) + QStringList { QStringLiteral(SECURITY_CLIENT_PROBE), alpha.path(QStringLiteral("bin")),
                                                                   QStringLiteral("hublist"), port,
                                                                   QStringLiteral("%1-%2-%3").arg(Text).arg(user).arg(twin),
                                                                   QStringLiteral("3000") });
        }
    }
    for (int i = 0; i < int(programs.size()); ++i) {
        QProcess& program = *programs.at(size_t(i));
        QVERIFY(program.waitForFinished(Timeout));
        const uint user = Accounts.at(i / 2);
        const QString told = QString::fromUtf8(program.readAllStandardOutput()).trimmed();
        if (user == NoLevelUser) {
            QCOMPARE(told, QStringLiteral("REFUSED"));
            continue;
        }
        QVERIFY2(told.endsWith(QStringLiteral(" %1-%2-%3").arg(Text).arg(user).arg(1 - i % 2)) && !told.contains(QLatin1Char('\n')),
                 qPrintable(told));
    }
    QVERIFY(!folderText(alpha.path(QStringLiteral("data/0"))).contains(QStringLiteral("%1-%2-").arg(Text).arg(LevelThreeUser)));
    QVERIFY(!folderText(alpha.path(QStringLiteral("settings"))).contains(Text));
}

// Twice: the relay goes on for every level, the refusal logged once.
void tst_LevelsApart::accountOfNoLevelStopsNoRelay()
{
    CWorkstation& alpha = *m_station;
    const QStringList stop { alpha.path(QStringLiteral("bin/ormixClient")), QStringLiteral("--root"), alpha.root(), QStringLiteral("stop") };
    for (int i = 0; i < 2; ++i) {
        int exitCode = -1;
        QStringList output;
        // The relay writes back the settings it reads, for root alone, at times of its own:
        // they are laid out again for a client that could not read them.
        QVERIFY(E2e::waitFor([&] {
            output = runAs(NoLevelUser, stop, &exitCode);
            return !output.join('\n').contains(QStringLiteral("Не удалось прочитать файл настроек")) || !layOut(alpha);
        }, Timeout));
        QVERIFY2(exitCode == 3, qPrintable(output.join('\n')));
    }
    QVERIFY(!E2e::waitFor([&] { return !alpha.isRunning(); }, SettleMs));
    const QString refusal = QStringLiteral("Пользователь %1 клиента 'ormixClient' не может писать ни в один уровень секретности").arg(NoLevelUser);
    QCOMPARE(alpha.logText().count(refusal), 1);
}

// The relay is down and level 0's user holds its port: level 3's send and status hand
// that listener nothing and end as without a daemon; the relay, started again, says
// who holds its port.
void tst_LevelsApart::listenerOfAnotherAccountGetsNothing()
{
    CWorkstation& alpha = *m_station;
    QVERIFY(alpha.stop());
    QProcess listener;
    listener.start(QStringLiteral("setpriv"), asAccount(LevelZeroUser) + QStringList { QStringLiteral(TRANSPORT_CLIENT_PROBE), alpha.path(QStringLiteral("bin")),
                                                                                       QString::number(alpha.ipcPort()), QStringLiteral("listen") });
    QVERIFY(listener.waitForReadyRead(Timeout));
    QCOMPARE(listener.readLine().trimmed(), QByteArray("LISTENING"));

    const QStringList client { alpha.path(QStringLiteral("bin/ormixClient")), QStringLiteral("--root"), alpha.root() };
    int exitCode = -1;
    const QStringList sent = runAs(LevelThreeUser, client + QStringList { QStringLiteral("send"), QStringLiteral("--to"), QStringLiteral("Beta"),
                                                                          QStringLiteral("--secrecy"), QStringLiteral("3"),
                                                                          m_files.filePath(QStringLiteral("report.txt")) },
                                   &exitCode);
    QVERIFY2(exitCode == 2, qPrintable(sent.join('\n')));
    QVERIFY2(sent.join('\n').contains(QStringLiteral("слушает программа не его учетной записи")), qPrintable(sent.join('\n')));
    const QString id = sent.value(0).section(QLatin1Char(' '), 1, 1);
    const QStringList status = runAs(LevelThreeUser, client + QStringList { QStringLiteral("status"), id }, &exitCode);
    QVERIFY2(!id.isEmpty() && exitCode == 0, qPrintable(status.join('\n')));

    alpha.start(5000);
    QVERIFY2(E2e::waitFor([&] { return alpha.logText().contains(QStringLiteral("Не удалось запустить локальный TCP сервер")); }, Timeout),
             qPrintable(alpha.daemonLog()));
    QVERIFY2(alpha.logText().contains(QStringLiteral("(uid %1)").arg(LevelZeroUser)), qPrintable(alpha.daemonLog()));
    alpha.stop();

    listener.closeWriteChannel();
    QVERIFY(listener.waitForFinished(Timeout));
    QCOMPARE(listener.readAllStandardOutput().trimmed(), QByteArray("RECEIVED 0"));
}

QTEST_GUILESS_MAIN(tst_LevelsApart)
#include "tst_levelsapart.moc"
