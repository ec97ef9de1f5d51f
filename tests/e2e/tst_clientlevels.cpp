// A client of ormixRelay's IPC port hears of and touches only messages of the secrecy
// levels its account may write, that account being the one the kernel names for its
// connection. Two workstations serve levels 0 and 1; a client run as nobody, whose
// group writes only level 0, tries to delete, change and announce again a level-1
// message queued at the sender, and listens at both ends while it travels; the task
// files that announce a message lie in its own level. An access control list that gives
// an account a level, or takes it away, does so for `send` and the relay's handshake
// alike, whatever account the relay runs under.
#include "cworkstation.h"

#include "ctasknewinputmessage.h"
#include "globalpaths.h"
#include "requireroot.h"

#include <QtTest>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const int Timeout = 30000;
const int DeliveryTimeout = 90000;
const uint Nobody = 65534;
// The relay's own account, and one the system has no entry of, in no group: by number.
const uint RelayUser = 4262;
const uint Stranger = 4263;

QByteArray pathBytes(const CWorkstation& station, const char* relative)
{
    return QFile::encodeName(station.path(QLatin1String(relative)));
}

// Level 0 to nobody's group, level 1 to root alone, the tree readable.
bool openLevelZeroToNobody(const CWorkstation& station)
{
    bool done = QDir(station.root()).mkpath(QStringLiteral("data/0")) && QDir(station.root()).mkpath(QStringLiteral("data/1"));
    for (const char* folder : { ".", "bin", "settings", "data" })
        done = done && ::chmod(pathBytes(station, folder).constData(), 0755) == 0;
    return done && ::chown(pathBytes(station, "data/0").constData(), 0, Nobody) == 0
        && ::chmod(pathBytes(station, "data/0").constData(), 0770) == 0
        && ::chmod(pathBytes(station, "data/1").constData(), 0770) == 0;
}

// The ids of the new messages the tasks for the operator's program in data/<level> name.
QStringList newMessageTasks(const CWorkstation& station, int level)
{
    const QDir tasks(station.path(QStringLiteral("data/%1/tasks/toInterface").arg(level)));
    QStringList ids;
    for (const QString& name : tasks.entryList({ QStringLiteral("*.task") }, QDir::Files)) {
        QString error;
        const std::unique_ptr<CTask> task = CTask::load(tasks.filePath(name), &error);
        if (task && task->type() == CTask::NewInputMessage)
            ids.append(static_cast<const CTaskNewInputMessage&>(*task).messageId);
    }
    return ids;
}

// The IPC key, made by the first client that needs it, for every user of the system.
bool shareKey(const CWorkstation& station)
{
    return station.client({ "channels" }).exitCode == 0 && ::chmod(pathBytes(station, "settings/ipc.key").constData(), 0644) == 0;
}

} // namespace

class tst_ClientLevels : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void clientHearsAndTouchesOnlyItsLevels();
    void aclGivesOrTakesALevelEverywhere_data();
    void aclGivesOrTakesALevelEverywhere();

private:
    // A message of the level to Beta: its id and output folder, or empty ones.
    QStringList send(const CWorkstation& station, int level) const;
    static void startProbe(QProcess& probe, const CWorkstation& station, const QStringList& notices, uint user = Nobody);
    // What the probe heard, once its input is closed.
    static QStringList stopProbe(QProcess& probe);

    QTemporaryDir m_files;
};

void tst_ClientLevels::initTestCase()
{
    REQUIRE_ROOT("The client runs as another user and needs root; run the tests as root.",
                 "Needs root to run the client as another user.");
    QVERIFY(m_files.isValid());
    QVERIFY(E2e::writeFile(m_files.filePath("report.txt"), 3000));
}

QStringList tst_ClientLevels::send(const CWorkstation& station, int level) const
{
    const CWorkstation::ClientRun run = station.client(
        { "send", "--to", "Beta", "--secrecy", QString::number(level), m_files.filePath("report.txt") });
    const QString prefix = QStringLiteral("Сообщение ");
    const QString line = run.out.section(QLatin1Char('\n'), 0, 0).trimmed();
    if (run.exitCode != 0 || !line.startsWith(prefix))
        return { QString(), QString() };
    return { line.section(QLatin1Char(' '), 1, 1), line.section(QStringLiteral(" записано в "), 1) };
}

void tst_ClientLevels::startProbe(QProcess& probe, const CWorkstation& station, const QStringList& notices, uint user)
{
    probe.start(QStringLiteral("setpriv"), QStringList { QStringLiteral("--reuid=%1").arg(user), QStringLiteral("--regid=%1").arg(user),
                                                         QStringLiteral("--clear-groups"), QStringLiteral(TRANSPORT_CLIENT_PROBE),
                                                         station.path(QStringLiteral("bin")), QString::number(station.ipcPort()) }
                                               + notices);
    while (!probe.canReadLine() && probe.waitForReadyRead(Timeout)) {
    }
}

QStringList tst_ClientLevels::stopProbe(QProcess& probe)
{
    probe.closeWriteChannel();
    if (!probe.waitForFinished(Timeout))
        probe.kill();
    return QString::fromUtf8(probe.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void tst_ClientLevels::clientHearsAndTouchesOnlyItsLevels()
{
    CWorkstation alpha("Alpha");
    CWorkstation beta("Beta");
    QCOMPARE(alpha.install(), QString());
    QCOMPARE(beta.install(), QString());
    for (CWorkstation* own : { &alpha, &beta }) {
        CWorkstation* other = own == &alpha ? &beta : &alpha;
        QCOMPARE(own->configure({ other->asPeer() }), QString());
        own->client({ "secrecy", "Несекретно", "ДСП" });
        QVERIFY(openLevelZeroToNobody(*own));
    }
    // Beta takes calls only once a client listens there too.
    beta.client({ "channel-types", "ip", "off" });
    QVERIFY(alpha.start() && shareKey(alpha));
    const QStringList level0 = send(alpha, 0);
    const QStringList level1 = send(alpha, 1);
    QVERIFY2(!level0.first().isEmpty() && !level1.first().isEmpty(), qPrintable(level0.join(' ') + level1.join(' ')));
    QVERIFY(level1.last().contains("/data/1/messages/output/"));

    // While Beta cannot be called the message waits in Alpha's queue, where these would drop it.
    QProcess atAlpha;
    startProbe(atAlpha, alpha, { "deleted:" + level1.first(), "changed:" + level1.first(), "new:" + level1.last() });
    QCOMPARE(atAlpha.readLine().trimmed(), QByteArray("READY"));
    // Refused as for a message the relay does not hold, and a folder that is no level's own.
    const QList<QRegularExpression> refusals {
        QRegularExpression(QStringLiteral("уведомление об удалении несуществующего .* с id '%1'").arg(level1.first())),
        QRegularExpression(QStringLiteral("сообщения с id %1, но такое сообщение не было найдено").arg(level1.first())),
        QRegularExpression(QRegularExpression::escape(QStringLiteral("Уведомление о новом сообщении '%1' клиента probe отклонено")
                                                          .arg(level1.last())))
    };
    E2e::waitFor([&] {
        const QString log = alpha.logText();
        return std::all_of(refusals.begin(), refusals.end(), [&](const QRegularExpression& line) { return log.contains(line); });
    }, 5000);
    QVERIFY(beta.start() && shareKey(beta));
    QProcess atBeta;
    startProbe(atBeta, beta, {});
    QCOMPARE(atBeta.readLine().trimmed(), QByteArray("READY"));
    QCOMPARE(beta.client({ "channel-types", "ip", "on" }).exitCode, 0);

    for (const QStringList& message : { level0, level1 }) {
        QVERIFY2(E2e::waitFor([&] { return E2e::transmitState(message.last(), "beta") == 1; }, DeliveryTimeout),
                 qPrintable(message.first()));
    }
    // The last notices of the delivery reach the clients after the record.
    QTest::qWait(1000);
    const QStringList heard = stopProbe(atAlpha) + stopProbe(atBeta);
    QVERIFY2(heard.filter(level0.first()).size() > 0 && heard.filter("/data/0/").size() > 0, qPrintable(heard.join('\n')));
    QVERIFY2(heard.filter(level1.first()).isEmpty() && heard.filter("/data/1/").isEmpty(), qPrintable(heard.join('\n')));
    // Nor do the files of those notices tell the lower level of it.
    QCOMPARE(newMessageTasks(beta, 0), QStringList { level0.first() });
    QCOMPARE(newMessageTasks(beta, 1), QStringList { level1.first() });
    const QString log = alpha.logText();
    for (const QRegularExpression& line : refusals)
        QVERIFY2(log.contains(line), qPrintable(line.pattern()));
}

void tst_ClientLevels::aclGivesOrTakesALevelEverywhere_data()
{
    QTest::addColumn<uint>("user");
    QTest::addColumn<QString>("acl"); // setfacl's arguments, on data/0
    QTest::addColumn<bool>("mayUse");
    QTest::addColumn<bool>("relayAccount"); // else the relay runs as root

    const QString gives = QStringLiteral("-R -m u:%1:rwX").arg(Stranger);
    const QString takes = QStringLiteral("-m u:%1:r-x").arg(Nobody);
    for (const bool relayAccount : { false, true }) {
        const char* relay = relayAccount ? "the relay its own account's" : "the relay root's";
        QTest::addRow("an ACL gives level 0 to an account of no group, %s", relay) << Stranger << gives << true << relayAccount;
        QTest::addRow("an ACL takes level 0 from its group's account, %s", relay) << Nobody << takes << false << relayAccount;
    }
}

// Whether an account is a level's user is the kernel's answer: an access control list
// counts as the mode does, for the client that writes the message and for the relay
// that admits the client.
void tst_ClientLevels::aclGivesOrTakesALevelEverywhere()
{
    QFETCH(uint, user);
    QFETCH(QString, acl);
    QFETCH(bool, mayUse);
    QFETCH(bool, relayAccount);
    CWorkstation alpha("Alpha");
    CWorkstation beta("Beta");
    QCOMPARE(alpha.install(), QString());
    QCOMPARE(alpha.configure({ beta.asPeer() }), QString());
    QVERIFY(alpha.start() && shareKey(alpha) && alpha.stop());
    // Everything readable, level 0 to nobody's group (the relay's too), then the list.
    QProcess shell;
    shell.start(QStringLiteral("sh"), { QStringLiteral("-c"),
                                        QStringLiteral("cd \"$0\" && chmod 0755 . bin settings data && chmod a+r settings/* "
                                                       "&& chgrp -R %1 data/0 && chmod -R g+rwX data/0 && setfacl %2 data/0 && chmod 0644 \"$1\"")
                                            .arg(Nobody)
                                            .arg(acl),
                                        alpha.root(), m_files.filePath("report.txt") });
    QVERIFY(shell.waitForFinished(Timeout) && shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0);
    QCOMPARE(::chmod(QFile::encodeName(m_files.path()).constData(), 0755), 0);
    if (relayAccount)
        alpha.runDaemonAs(RelayUser, { Nobody });
    QVERIFY(alpha.start());

    const CWorkstation::ClientRun sent = alpha.clientAs(user, {}, { "send", "--to", "Beta", m_files.filePath("report.txt") });
    QProcess probe;
    startProbe(probe, alpha, {}, user);
    const QByteArray admission = probe.readLine().trimmed();
    stopProbe(probe);
    QVERIFY2((sent.exitCode == 0) == mayUse, qPrintable(sent.out + sent.err + alpha.daemonLog()));
    QCOMPARE(admission == "READY", mayUse);
    QCOMPARE(alpha.messageFolders("output").size(), mayUse ? 1 : 0);
}

QTEST_GUILESS_MAIN(tst_ClientLevels)
#include "tst_clientlevels.moc"
