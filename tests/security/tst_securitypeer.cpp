// Guards who the security daemon takes a client for: the account comes from the
// kernel, so a client run as another user (through setpriv) is placed at the level
// its account may write and refused outside it (but for the access check's probe),
// and an account that may write no level is not served at all.

#include "cfakeservicecontrol.h"
#include "cipcprotocol.h"
#include "csecuritydaemonipcserver.h"
#include "csecuritytestclient.h"
#include "ctestinstallation.h"
#include "requireroot.h"
#include "cipckey.h"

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

} // namespace

class tst_SecurityPeer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void placedAtItsLevel_data();
    void placedAtItsLevel();

private:
    QString runProbe(uint user, const QString& path, const QString& contents);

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
    m_port = freeLocalPort();
    m_tree.writeSetting(QStringLiteral("Ports/securityDaemonIpc"), m_port);
    m_tree.writeSetting(QStringLiteral("Ports/singleAppIpcPort"), freeLocalPort());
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

QString tst_SecurityPeer::runProbe(uint user, const QString& path, const QString& contents)
{
    QProcess probe;
    probe.start(QStringLiteral("setpriv"),
                { QStringLiteral("--reuid=%1").arg(user), QStringLiteral("--regid=%1").arg(user), QStringLiteral("--clear-groups"),
                  QStringLiteral(SECURITY_CLIENT_PROBE), m_tree.binDir(), QStringLiteral("write"), QString::number(m_port), path, contents });
    if (!probe.waitForStarted(5000))
        return QStringLiteral("<not started>");
    // The daemon is served by this thread's events.
    QElapsedTimer clock;
    clock.start();
    while (probe.state() != QProcess::NotRunning && clock.elapsed() < 15000) {
        QCoreApplication::processEvents();
        probe.waitForFinished(10);
    }
    if (probe.state() != QProcess::NotRunning) {
        probe.kill();
        probe.waitForFinished(1000);
        return QStringLiteral("<timed out>");
    }
    return QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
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
    QTest::newRow("nobody in the settings") << Nobody << "settings/ui.ini" << "probe" << QString();
    QTest::newRow("nobody's access probe in level 0") << Nobody << "data/0/log/textRead.txt" << "text" << QString();
    QTest::newRow("nobody's access probe in level 2") << Nobody << "data/2/textRead.txt" << "text" << QString();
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
    const QString output = runProbe(user, absolute, contents);
    QVERIFY2(result.isEmpty() ? output.isEmpty() : output.startsWith(result), qPrintable(output));
    QCOMPARE(QFile::exists(absolute), result.isEmpty());
}

QTEST_GUILESS_MAIN(tst_SecurityPeer)
#include "tst_securitypeer.moc"
