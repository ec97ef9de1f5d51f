/*
 * Builds Alpha's populated level-0 tree once and keeps a copy of it that tests can put back.
 * populate installs and configures Alpha and Beta. Gamma exists only as a peer on a free port.
 * runNormally then drives a fixed sequence of sends and waits, and both daemons are stopped.
 * keepTree then plants an incomplete reception and stray files, hands level 0 to LevelZeroUser's
 * group and copies data and settings into a temporary folder, which restore and keepSettings work
 * on. Each step runs only while the error string is still empty, so the first failure is the one
 * reported.
 */
#include "cpopulatedtree.h"

#include "ctreelayout.h"

#include <QDirIterator>
#include <QProcess>

#include <sys/stat.h>

namespace {

// Limit for each external command and each wait on a daemon, and for reaping a killed probe.
const int RunTimeout = 30000;

// A command run as root; empty when it succeeded, else what it said.
QString runCommand(const QString& program, const QStringList& arguments)
{
    // Merged channels put stderr into the same buffer as stdout, so the message holds whatever the
    // command printed. A time-out, a crash and a non-zero exit all count as failure.
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (process.waitForFinished(RunTimeout) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return QString();
    return QStringLiteral("%1 %2: %3").arg(program, arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAll()));
}

// An empty message id means the client refused the send; its stdout and stderr then become the
// error.
QString sendOne(const CWorkstation& from, const QString& to, const QString& file)
{
    CWorkstation::ClientRun run;
    const QString id = from.send({ to }, { file }, &run);
    return id.isEmpty() ? QStringLiteral("%1 could not send to %2: %3%4").arg(from.name(), to, run.out, run.err) : QString();
}

QString waitedFor(bool reached, const QString& what, const CWorkstation& station)
{
    // The station's daemon log is appended so that a failed wait shows what the daemon was doing.
    return reached ? QString() : QStringLiteral("%1 never happened%2").arg(what, station.daemonLog(3000));
}

} // namespace

CPopulatedTree::CPopulatedTree()
    : m_alpha(QStringLiteral("Alpha"))
    , m_beta(QStringLiteral("Beta"))
{
}

QString CPopulatedTree::populate()
{
    QString error = m_alpha.install();
    if (error.isEmpty())
        error = m_beta.install();
    // No daemon listens on Gamma's free port, so anything for Gamma stays waiting at Alpha.
    const CWorkstation::Peer gamma { QStringLiteral("Gamma"), freePort(), QString() };
    if (error.isEmpty())
        error = m_alpha.configure({ m_beta.asPeer(), gamma });
    // Beta knows Gamma only with port 0 and Alpha's name. Beta's message for Gamma therefore has
    // to reach Alpha's "transit/" in runNormally.
    if (error.isEmpty())
        error = m_beta.configure({ m_alpha.asPeer(), { gamma.name, 0, m_alpha.name() } });
    // 2: written, the daemon is not running yet.
    if (error.isEmpty() && m_alpha.client({ "auto-deletion", "on", "3" }).exitCode != 2)
        error = QStringLiteral("Alpha's automatic deletion could not be set");
    // The daemons are stopped even after a failure, and keepTree only runs once they are stopped,
    // so nothing is copied while a daemon still writes.
    if (error.isEmpty())
        error = runNormally();
    m_alpha.stop();
    m_beta.stop();
    if (error.isEmpty())
        error = keepTree();
    return error;
}

QString CPopulatedTree::runNormally()
{
    const QString attachment = m_alpha.path(QStringLiteral("report.bin"));
    if (!E2e::writeFile(attachment, 3000) || !m_alpha.start() || !m_beta.start())
        return QStringLiteral("the workstations did not start");
    // Each send waits for its effect before the next, so each folder kind gets exactly one
    // message: first a reception in "input/", then Beta's message for Gamma, which stops in
    // "transit/".
    QString error = sendOne(m_beta, QStringLiteral("Alpha"), attachment);
    if (error.isEmpty())
        error = waitedFor(E2e::waitFor([this] { return !m_alpha.messageFolders("input").isEmpty(); }, RunTimeout),
                          QStringLiteral("a reception at Alpha"), m_alpha);
    if (error.isEmpty())
        error = sendOne(m_beta, QStringLiteral("Gamma"), attachment);
    if (error.isEmpty())
        error = waitedFor(E2e::waitFor([this] { return !m_alpha.messageFolders("transit").isEmpty(); }, RunTimeout),
                          QStringLiteral("a transit message at Alpha"), m_alpha);
    // Delivered and deleted automatically: the journals, statuses and tasks have seen it.
    if (error.isEmpty())
        error = sendOne(m_alpha, QStringLiteral("Beta"), attachment);
    // "output/" empties only once Alpha's message to Beta was delivered and removed by the
    // automatic deletion set in populate.
    if (error.isEmpty())
        error = waitedFor(E2e::waitFor([this] { return m_alpha.messageFolders("output").isEmpty(); }, RunTimeout),
                          QStringLiteral("a delivery deleted automatically at Alpha"), m_alpha);
    m_beta.stop();
    // Waiting for Beta: one to send, one deleted by the operator, which leaves a task.
    if (error.isEmpty())
        error = sendOne(m_alpha, QStringLiteral("Beta"), attachment);
    if (error.isEmpty())
        error = sendOne(m_alpha, QStringLiteral("Gamma"), attachment);
    CWorkstation::ClientRun deleted;
    // The extra message to Beta is sent only while no error occurred; an empty id skips the
    // delete.
    const QString removed = error.isEmpty() ? m_alpha.send({ QStringLiteral("Beta") }, { attachment }) : QString();
    if (!removed.isEmpty())
        deleted = m_alpha.client({ "delete", removed });
    // The client's success alone is not enough: a file in "toTransport" must exist too. What
    // remains in "output/" is one message for Beta and one for Gamma, which keepTree counts.
    if (error.isEmpty() && (deleted.exitCode != 0 || m_alpha.taskFiles("toTransport").isEmpty()))
        error = QStringLiteral("no deletion task at Alpha: %1%2").arg(deleted.out, deleted.err);
    return error;
}

// A reception cut short is made from the received message, and the tree is kept.
QString CPopulatedTree::keepTree()
{
    // Paths kept in this class, such as m_waitingForBeta, are relative to this level-0 folder.
    const QDir level(m_alpha.path(QStringLiteral("data/0")));
    const QString received = m_alpha.messageFolders("input").value(0);
    // cp -a keeps owners, modes and times, so the copy under a fixed name in "incomplete/" looks
    // like a reception that stopped there. If "input/" is empty, the source path is empty and cp
    // fails.
    QString error = runCommand(QStringLiteral("cp"), { "-a", received, level.filePath(QStringLiteral("messages/incomplete/00000001")) });
    const QStringList waiting = m_alpha.messageFolders("output");
    if (error.isEmpty() && waiting.size() != 2)
        error = QStringLiteral("Alpha holds %1 output messages").arg(waiting.size());
    // Of the two waiting messages, the one whose transmit state toward beta is 0 is taken as
    // Beta's; the other is Gamma's.
    for (const QString& folder : waiting) {
        if (E2e::transmitState(folder, QStringLiteral("beta")) == 0)
            m_waitingForBeta = level.relativeFilePath(folder);
    }
    // What is no part of the message goes with its folder all the same.
    const QDir beside(level.filePath(m_waitingForBeta));
    if (error.isEmpty() && (!beside.mkpath(QStringLiteral("beside")) || !E2e::writeFile(beside.filePath(QStringLiteral("beside/beside.txt")), 100)
                            || !E2e::writeFile(beside.filePath(QStringLiteral("files/beside.txt")), 100)))
        error = QStringLiteral("cannot write beside the message waiting for Beta");
    // The installation root and its data folder are opened 0755 so that LevelZeroUser can pass
    // through them down to level 0.
    for (const char* folder : { ".", "data" }) {
        if (error.isEmpty() && ::chmod(QFile::encodeName(m_alpha.path(QLatin1String(folder))).constData(), 0755) != 0)
            error = QStringLiteral("cannot open %1 to all").arg(QLatin1String(folder));
    }
    // Ownership is handed over only after everything was written as root, so the copy below keeps
    // the group's write bits and set-group-id folders.
    if (error.isEmpty())
        error = giveToLevelZero(level.absolutePath());
    if (error.isEmpty() && !m_kept.isValid())
        error = QStringLiteral("no folder to keep the tree in");
    // Because m_kept already exists, cp -a puts "data" inside it, with owners and modes intact for
    // restore.
    if (error.isEmpty())
        error = runCommand(QStringLiteral("cp"), { "-a", m_alpha.path(QStringLiteral("data")), m_kept.path() });
    if (error.isEmpty())
        error = keepSettings();
    return error;
}

QString CPopulatedTree::keepSettings()
{
    const QString kept = m_kept.filePath(QStringLiteral("settings"));
    // The earlier copy goes first: cp -a into an existing folder would nest "settings" inside it
    // instead of replacing it.
    QString error = runCommand(QStringLiteral("rm"), { "-rf", kept });
    if (error.isEmpty())
        error = runCommand(QStringLiteral("cp"), { "-a", m_alpha.path(QStringLiteral("settings")), kept });
    return error;
}

QString CPopulatedTree::restore() const
{
    QString error;
    // Each folder is removed and copied back whole, so files a test added disappear and owners and
    // modes return as kept. After a failure the loop still runs but does nothing more.
    for (const char* folder : { "data", "settings" }) {
        const QString path = m_alpha.path(QLatin1String(folder));
        if (error.isEmpty())
            error = runCommand(QStringLiteral("rm"), { "-rf", path });
        if (error.isEmpty())
            error = runCommand(QStringLiteral("cp"), { "-a", m_kept.filePath(QLatin1String(folder)), path });
    }
    return error;
}

QStringList CPopulatedTree::entries() const
{
    // Walks the kept copy, not Alpha's live tree, so the list stays what populate left even after
    // a test changed the tree.
    const QDir kept(m_kept.filePath(QStringLiteral("data/0")));
    QStringList result;
    QDirIterator walk(kept.absolutePath(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext())
        result << kept.relativeFilePath(walk.next());
    // Sorting puts a folder before its contents because a prefix sorts first: "messages" comes
    // before "messages/output".
    result.sort();
    return result;
}

QString CPopulatedTree::giveToLevelZero(const QString& folder)
{
    // The owner becomes root (uid 0) and the group LevelZeroUser. g+rwX adds execute only on
    // folders and already executable files. Set-group-id on every folder makes files created later
    // inherit the group.
    QString error = runCommand(QStringLiteral("chown"), { "-R", QStringLiteral("0:%1").arg(LevelZeroUser), folder });
    if (error.isEmpty())
        error = runCommand(QStringLiteral("chmod"), { "-R", "g+rwX", folder });
    if (error.isEmpty())
        error = runCommand(QStringLiteral("find"), { folder, "-type", "d", "-exec", "chmod", "g+s", "{}", "+" });
    return error;
}

int CPopulatedTree::runAsLevelZeroUser(const QString& script, int timeoutMs)
{
    return CTreeLayout::runAs(LevelZeroUser, script, {}, timeoutMs);
}

QStringList CPopulatedTree::requestsAsLevelZeroUser(const QString& probe, const QString& binFolder, quint16 port, int seconds,
                                                    const QStringList& requests, int timeoutMs)
{
    QProcess client;
    // setpriv sets the real and effective uid and gid to LevelZeroUser and the supplementary
    // groups to SharedGroup. Each request is passed as its own argument, with no shell in between.
    client.start(QStringLiteral("setpriv"), QStringList { QStringLiteral("--reuid=%1").arg(LevelZeroUser),
                                                          QStringLiteral("--regid=%1").arg(LevelZeroUser),
                                                          QStringLiteral("--groups=%1").arg(CTreeLayout::SharedGroup), probe, binFolder,
                                                          QStringLiteral("requests"), QString::number(port), QString::number(seconds) }
                                                + requests);
    // A probe that timed out is killed and reaped so it does not outlive the test. The result is
    // then the single marker line.
    if (!client.waitForFinished(timeoutMs) || client.exitStatus() != QProcess::NormalExit || client.exitCode() != 0) {
        client.kill();
        client.waitForFinished(RunTimeout);
        return { QStringLiteral("<probe failed>") };
    }
    QStringList lines = QString::fromUtf8(client.readAllStandardOutput()).split(QLatin1Char('\n'));
    // Output ends with a newline, so split leaves an empty last element: "A\nB\n" gives A, B and
    // "", then A, B. Empty output gives an empty list.
    lines.removeLast();
    return lines;
}
