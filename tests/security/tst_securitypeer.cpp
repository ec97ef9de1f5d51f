// Guards who the security daemon takes a client for: the account comes from the
// kernel, so a client run as another user (through setpriv) is placed at the level
// its account may write and refused outside it (but for the access check's probe),
// and an account that may write no level is not served at all. What the daemon makes
// for it is its own; it exports logs only where it may write itself, and changes
// statuses only in its own level's journal. A client that closes right after its
// requests is never taken for root. The folder a client says it was started from is
// looked up with its own rights.

#include "cfakeservicecontrol.h"
#include "cipcprotocol.h"
#include "csecuritydaemonipcserver.h"
#include "csecuritytestclient.h"
#include "ctestinstallation.h"
#include "globalpaths.h"
#include "requireroot.h"
#include "cipckey.h"
#include "cswapthread.h"
#include "testjournal.h"

#include <QProcess>
#include <QTcpServer>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const RootMissing = "These cases run a client as another user and need root; run the tests as root.";
const char* const RootSkipped = "Needs root to run a client as another user.";

const uint Nobody = 65534;
const QString Denied = QStringLiteral("Доступ к пути");

bool changeOwner(const QString& path, uint user, mode_t mode)
{
    const QByteArray name = QFile::encodeName(path);
    return ::chown(name.constData(), user, user) == 0 && ::chmod(name.constData(), mode) == 0;
}

// Root's 0644 file holding "keep": what a peer must never get root to overwrite or chmod.
bool makeRootsFile(const QString& path)
{
    QFile::remove(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write("keep") != 4)
        return false;
    file.close();
    return changeOwner(path, 0, 0644);
}

struct stat statOf(const QString& path)
{
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info;
}

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class tst_SecurityPeer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void placedAtItsLevel_data();
    void placedAtItsLevel();
    void madeForThePeerIsThePeers();
    void exportWhereThePeerMayWrite_data();
    void exportWhereThePeerMayWrite();
    void exportNeverWritesThroughAFlippingLink();
    void journalOfItsOwnLevelOnly_data();
    void journalOfItsOwnLevelOnly();
    void closingAtOnceIsNotRoot();
    void launchFolderIsLookedUpAsTheClient_data();
    void launchFolderIsLookedUpAsTheClient();

private:
    // The output lines of the probe client run as user with the request's arguments
    // (the port is put in after the first).
    QStringList runProbe(uint user, QStringList request);

    CTestInstallation m_tree;
    std::unique_ptr<CSecurityDaemonIpcServer> m_daemon;
    quint16 m_port = 0;
};

void tst_SecurityPeer::initTestCase()
{
    REQUIRE_ROOT(RootMissing, RootSkipped);
    // Level 0 and 2 belong to root; level 1 to nobody alone; level 3 is missing.
    for (const char* folder : { ".", "bin", "settings", "data", "data/0", "data/0/log", "data/1", "data/2" }) {
        QVERIFY(QDir(m_tree.root()).mkpath(QLatin1String(folder)));
        QVERIFY(changeOwner(m_tree.path(QLatin1String(folder)), 0, 0755));
    }
    QVERIFY(changeOwner(m_tree.path(QStringLiteral("data/1")), Nobody, 0700));
    // A folder of nobody's outside the tree, and root's file beside it.
    QVERIFY(QDir(m_tree.root()).mkpath(QStringLiteral("home")));
    QVERIFY(changeOwner(m_tree.path(QStringLiteral("home")), Nobody, 0700));
    QVERIFY(QDir(m_tree.root()).mkpath(QStringLiteral("victim")));
    QVERIFY(changeOwner(m_tree.path(QStringLiteral("victim")), 0, 0755));
    m_port = freePort();
    m_tree.writeSetting(QStringLiteral("Ports/securityDaemonIpc"), m_port);
    m_tree.writeSetting(QStringLiteral("Ports/singleAppIpcPort"), freePort());
    // The probe must compute the same answers as the daemon: it reads the tree's key.
    CIpcProtocol::protectHash(QByteArray());
    QVERIFY(::chmod(QFile::encodeName(CIpcKey::filePath()).constData(), 0644) == 0);
    m_daemon = std::make_unique<CSecurityDaemonIpcServer>(std::make_shared<CFakeServiceControl>());
    QCOMPARE(m_daemon->start(), 0);
}

void tst_SecurityPeer::cleanupTestCase()
{
    if (m_daemon)
        m_daemon->stop();
    m_daemon.reset();
}

QStringList tst_SecurityPeer::runProbe(uint user, QStringList request)
{
    request.insert(1, QString::number(m_port));
    QProcess probe;
    probe.start(QStringLiteral("setpriv"),
                QStringList { QStringLiteral("--reuid=%1").arg(user), QStringLiteral("--regid=%1").arg(user),
                              QStringLiteral("--clear-groups"), QStringLiteral(SECURITY_CLIENT_PROBE), m_tree.binDir() }
                    + request);
    if (!probe.waitForStarted(5000))
        return { QStringLiteral("<not started>") };
    // The daemon is served by this thread's events.
    QElapsedTimer clock;
    clock.start();
    while (probe.state() != QProcess::NotRunning && clock.elapsed() < 60000) {
        QCoreApplication::processEvents();
        probe.waitForFinished(10);
    }
    if (probe.state() != QProcess::NotRunning) {
        probe.kill();
        probe.waitForFinished(1000);
        return { QStringLiteral("<timed out>") };
    }
    QStringList lines = QString::fromUtf8(probe.readAllStandardOutput()).split(QLatin1Char('\n'));
    if (lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

void tst_SecurityPeer::placedAtItsLevel_data()
{
    QTest::addColumn<uint>("user");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("contents");
    QTest::addColumn<QString>("result");

    QTest::newRow("nobody in its own level") << Nobody << "data/1/new/a.txt" << "probe" << QString();
    QTest::newRow("nobody in level 0") << Nobody << "data/0/a.txt" << "probe" << Denied;
    QTest::newRow("nobody in level 2") << Nobody << "data/2/a.txt" << "probe" << Denied;
    QTest::newRow("nobody in root's settings folder") << Nobody << "settings/ui.ini" << "probe" << "Не удалось открыть файл для записи";
    // The access check's probes too stay in the account's level.
    QTest::newRow("nobody's access probe in its own level") << Nobody << "data/1/textRead.txt" << "text" << QString();
    QTest::newRow("nobody's access probe in level 0") << Nobody << "data/0/log/textRead.txt" << "text" << Denied;
    QTest::newRow("nobody's access probe in level 2") << Nobody << "data/2/textRead.txt" << "text" << Denied;
    QTest::newRow("nobody's probe name with other contents") << Nobody << "data/0/textRead.txt" << "probe" << Denied;
    QTest::newRow("an account that may write no level") << 12345u << "data/1/b.txt" << "probe" << "DISCONNECTED";
}

void tst_SecurityPeer::placedAtItsLevel()
{
    QFETCH(uint, user);
    QFETCH(QString, path);
    QFETCH(QString, contents);
    QFETCH(QString, result);

    const QString absolute = m_tree.path(path);
    const QString output = runProbe(user, { QStringLiteral("write"), absolute, contents }).value(0);
    QVERIFY2(result.isEmpty() ? output.isEmpty() : output.startsWith(result), qPrintable(output));
    QCOMPARE(QFile::exists(absolute), result.isEmpty());
}

// Nothing made on the peer's behalf stays root's: folders and files are its own, in
// its level's group, with nothing for others, and the folders keep the set-group-id bit
// of the tree, so that what the relay's account writes there keeps the level's group. An
// access check's probe in another level's tree makes nothing there, not even a folder.
void tst_SecurityPeer::madeForThePeerIsThePeers()
{
    const QString level = m_tree.path(QStringLiteral("data/1"));
    QVERIFY(::chmod(QFile::encodeName(level).constData(), 02770) == 0);
    const QString file = level + QStringLiteral("/made/deeper/a.txt");
    const QStringList output = runProbe(Nobody, { QStringLiteral("write"), file, QStringLiteral("probe") });
    QVERIFY(::chmod(QFile::encodeName(level).constData(), 0700) == 0);
    QCOMPARE(output, QStringList { QString() });
    for (const QString& path : { level + QStringLiteral("/made"), level + QStringLiteral("/made/deeper"), file }) {
        const struct stat info = statOf(path);
        QCOMPARE(info.st_uid, uid_t(Nobody));
        QCOMPARE(info.st_gid, statOf(level).st_gid);
        QCOMPARE(info.st_mode & 07777, mode_t(path == file ? 0660 : 02770));
    }

    for (const char* folder : { "data/2/messages/output", "data/0/messages/input" }) {
        const QString probe = m_tree.path(QLatin1String(folder)) + QStringLiteral("/textRead.txt");
        const QString answer = runProbe(Nobody, { QStringLiteral("write"), probe, QStringLiteral("text") }).value(0);
        QVERIFY2(answer.startsWith(Denied), qPrintable(answer));
        QVERIFY2(!QFileInfo::exists(m_tree.path(QLatin1String(folder)).section(QLatin1Char('/'), 0, -2)), folder);
    }
}

void tst_SecurityPeer::exportWhereThePeerMayWrite_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("made");

    QTest::newRow("its own folder outside the tree") << "home/logs.ormix" << true;
    QTest::newRow("its own level") << "data/1/logs.ormix" << true;
    QTest::newRow("root's folder") << "data/2/logs.ormix" << false;
    QTest::newRow("the settings folder") << "settings/logs.ormix" << false;
    QTest::newRow("a link to root's file in its place") << "home/linked.ormix" << true;
    QTest::newRow("a pipe in its place") << "home/pipe.ormix" << true;
    QTest::newRow("root's file through a link on the way") << "home/victimlink/logs.ormix" << false;
}

// The archive is made with the peer's own rights: wherever its account may write,
// and nowhere else; whatever stands at its place is replaced, never written through.
// (Root's own logs, which the peer may not read, are lines of the report.)
void tst_SecurityPeer::exportWhereThePeerMayWrite()
{
    QFETCH(QString, path);
    QFETCH(bool, made);

    const QString victim = m_tree.path(QStringLiteral("victim/logs.ormix"));
    QVERIFY(makeRootsFile(victim));
    QFile::link(victim, m_tree.path(QStringLiteral("home/linked.ormix")));
    QFile::link(m_tree.path(QStringLiteral("victim")), m_tree.path(QStringLiteral("home/victimlink")));
    ::mkfifo(QFile::encodeName(m_tree.path(QStringLiteral("home/pipe.ormix"))).constData(), 0600);

    const QString archive = m_tree.path(path);
    const QStringList output = runProbe(Nobody, { QStringLiteral("export"), archive });
    QCOMPARE(output.size(), 1);
    const QString refused = QStringLiteral("Не удалось открыть файл '%1' для записи").arg(archive);
    QVERIFY2(output.first().startsWith(refused) != made, qPrintable(output.first()));
    QCOMPARE(contentOf(victim), QByteArray("keep"));
    QCOMPARE(statOf(victim).st_mode & 07777, mode_t(0644));
    if (!made) {
        QVERIFY(!QFileInfo::exists(archive) || path.startsWith(QLatin1String("home/victimlink")));
        return;
    }
    const struct stat info = statOf(archive);
    QVERIFY(S_ISREG(info.st_mode));
    QCOMPARE(info.st_uid, uid_t(Nobody));
    QCOMPARE(info.st_mode & 0007, mode_t(0));
    QVERIFY(contentOf(archive).startsWith(QByteArray("\0\0\0\1", 4)));
}

// A folder flipping between missing and a link to root's folder while the peer
// exports into it: root's file there is never touched.
void tst_SecurityPeer::exportNeverWritesThroughAFlippingLink()
{
    const QString victim = m_tree.path(QStringLiteral("victim/logs.ormix"));
    QVERIFY(makeRootsFile(victim));
    const QString folder = m_tree.path(QStringLiteral("data/1/exp"));
    CSwapThread flipper(CSwapThread::flipLink(m_tree.path(QStringLiteral("victim")), folder));
    const QStringList output = runProbe(Nobody, { QStringLiteral("export"), folder + QStringLiteral("/logs.ormix"), QStringLiteral("30") });
    flipper.stop();
    QCOMPARE(output.size(), 30);
    QCOMPARE(contentOf(victim), QByteArray("keep"));
    QCOMPARE(statOf(victim).st_mode & 07777, mode_t(0644));
    QCOMPARE(statOf(victim).st_uid, uid_t(0));
}

void tst_SecurityPeer::journalOfItsOwnLevelOnly_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("statuses");

    QTest::newRow("its own level") << 1 << QString() << "old new";
    QTest::newRow("another level")
        << 2 << "Не удалось добавить статус сообщения в журнал т.к. нет доступа к журналу уровня секретности 2" << "old";
}

void tst_SecurityPeer::journalOfItsOwnLevelOnly()
{
    QFETCH(int, level);
    QFETCH(QString, result);
    QFETCH(QString, statuses);

    const QString journal = Global::journalsFilePath(level);
    QFile::remove(journal);
    QVERIFY(makeTestJournal(journal));
    // As the transport daemon leaves it: the level's users may write it.
    QVERIFY(changeOwner(journal, level == 1 ? Nobody : 0, 0660));
    QCOMPARE(runProbe(Nobody, { QStringLiteral("journal"), QString::number(level) }), QStringList { result });
    QCOMPARE(testJournalStatuses(journal), statuses);
}

// The client answers the challenge, keeps the daemon busy with packets out of turn,
// then sends its hello and a request and closes at once: its socket is orphaned by
// the time the daemon reads the hello, and the kernel no longer names its owner.
// Whatever the daemon does with it, it does before it lets the connection go.
void tst_SecurityPeer::closingAtOnceIsNotRoot()
{
    const QString target = m_tree.path(QStringLiteral("data/0/byroot.txt"));
    for (int attempt = 0; attempt < 3; ++attempt) {
        const QString output = runProbe(12345, { QStringLiteral("closeearly"), target, QStringLiteral("100000") }).value(0);
        QVERIFY2(!output.startsWith(QLatin1Char('<')), qPrintable(output));
        QElapsedTimer clock;
        clock.start();
        while (m_daemon->connectionCount() > 0 && clock.elapsed() < 120000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCOMPARE(m_daemon->connectionCount(), 0);
        QVERIFY2(!QFile::exists(target), qPrintable(QStringLiteral("written as root on attempt %1").arg(attempt + 1)));
    }
}

void tst_SecurityPeer::launchFolderIsLookedUpAsTheClient_data()
{
    QTest::addColumn<QString>("launchDir");
    QTest::addColumn<bool>("served");
    QTest::newRow("the programs' folder through a link of its own") << "home/bin" << true;
    QTest::newRow("the programs' folder through a link only root may reach") << "private/bin" << false;
}

// Root follows no link on a client's word where the client itself could not go.
void tst_SecurityPeer::launchFolderIsLookedUpAsTheClient()
{
    QFETCH(QString, launchDir);
    QFETCH(bool, served);
    QVERIFY(QDir(m_tree.root()).mkpath(QStringLiteral("private")));
    QVERIFY(changeOwner(m_tree.path(QStringLiteral("private")), 0, 0700));
    for (const char* link : { "home/bin", "private/bin" }) {
        if (!QFileInfo(m_tree.path(QLatin1String(link))).isSymLink())
            QVERIFY(QFile::link(m_tree.binDir(), m_tree.path(QLatin1String(link))));
    }
    const QStringList output = runProbe(Nobody, { QStringLiteral("launch"), m_tree.path(launchDir) });
    QCOMPARE(output, served ? QStringList() : QStringList { QStringLiteral("DISCONNECTED") });
}

QTEST_GUILESS_MAIN(tst_SecurityPeer)
#include "tst_securitypeer.moc"
