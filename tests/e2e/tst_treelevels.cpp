// A level is the tree a thing lies in, never a field its level's users may rewrite: a
// message or status task whose record names another level than its tree's is neither
// offered nor logged at the level it names (it stays where it lies, the tree's level's
// log and ormixClient status say why); a client announcing a folder or task file of a
// level its user may not write gets the same refusal, in its own level's log, whether
// that entry exists or not; a user sending at a level it may not write is told so in one
// line. The trees are laid out as an installation's (each level's tree its group's, the
// settings root's), the relay runs under an account of its own and the users, by
// number, through setpriv.
#include "ctreelayout.h"
#include "cworkstation.h"

#include "cormixmessage.h"
#include "ctaskmessagestatus.h"
#include "messagestore.h"
#include "requireroot.h"

#include <QDirIterator>
#include <QtEndian>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <sys/stat.h>

namespace {

const int Timeout = 30000;
const int DeliveryTimeout = 90000;
const uint LevelThreeUser = 4283;

uint userOf(int level)
{
    return level == 0 ? uint(CTreeLayout::LevelZeroUser) : LevelThreeUser + uint(level) - 3;
}

// A level's user: in the group that reads the settings and in its level's group.
QList<uint> groupsOf(int level)
{
    return { uint(CTreeLayout::SharedGroup), uint(CTreeLayout::levelGroup(level)) };
}

QVector<uint> shellGroupsOf(int level)
{
    const QList<uint> groups = groupsOf(level);
    return QVector<uint>(groups.begin(), groups.end());
}

QString quoted(const QString& text)
{
    return QLatin1Char('\'') + text + QLatin1Char('\'');
}

// Everything the processes of the tree logged at the level: technical and work logs.
QString levelLog(const CWorkstation& station, int level)
{
    QStringList paths;
    QDirIterator files(station.path(QStringLiteral("data/%1/log").arg(level)), { QStringLiteral("*.log") }, QDir::Files);
    while (files.hasNext())
        paths << files.next();
    paths.sort();
    QString text;
    for (const QString& path : qAsConst(paths))
        text += QString::fromUtf8(E2e::fileBytes(path));
    return text;
}

// The folders below the station's data tree whose message record carries the id.
QStringList foldersHolding(const CWorkstation& station, const QString& messageId)
{
    QStringList found;
    QDirIterator records(station.path(QStringLiteral("data")), { MessageInfoFileName }, QDir::Files, QDirIterator::Subdirectories);
    while (records.hasNext()) {
        const QFileInfo record(records.next());
        COrmixMessage message;
        if (message.load(record.dir()).isEmpty() && message.messageId == messageId)
            found << record.absolutePath();
    }
    return found;
}

// What a level-0 client announces below another level's data folder, by the case's name.
QList<QPair<QString, QString>> announcedEntries()
{
    return { { QStringLiteral("existing message folder"), QStringLiteral("messages/output/00000001") },
             { QStringLiteral("missing message folder"), QStringLiteral("messages/output/00000099") },
             { QStringLiteral("existing task file"), QStringLiteral("tasks/toTransport/00000001.task") },
             { QStringLiteral("missing task file"), QStringLiteral("tasks/toTransport/00000099.task") } };
}

// The record's bytes with its secrecy field set to level, written by hand from the
// layout: qCompress of qint32 version, qint32 type, QString id (a byte length and
// UTF-16), qint32 secrecy, ...
QByteArray relabelled(const QByteArray& compressed, int level)
{
    QByteArray record = qUncompress(compressed);
    const int idLength = int(qFromBigEndian<quint32>(reinterpret_cast<const uchar*>(record.constData() + 8)));
    const int field = 12 + (idLength == -1 ? 0 : idLength);
    if (record.size() < field + 4)
        return QByteArray();
    qToBigEndian<qint32>(level, reinterpret_cast<uchar*>(record.data() + field));
    return qCompress(record);
}

} // namespace

class tst_TreeLevels : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void recordOfAnotherLevelStaysUnsent_data();
    void recordOfAnotherLevelStaysUnsent();
    void announcedEntryOfAnotherLevelTellsNothing_data();
    void announcedEntryOfAnotherLevelTellsNothing();
    void sendAtUnwritableLevelSaysSoOnce_data();
    void sendAtUnwritableLevelSaysSoOnce();

private:
    // Installs the station with four levels and the peers, runs it once as root and lays
    // its tree out for the accounts; later starts run the relay under its own account.
    static QString prepare(CWorkstation& station, const QList<CWorkstation::Peer>& peers);
    // Writes the bytes to the file as the level's user would. Empty on success.
    QString writeAs(int level, const QByteArray& bytes, const QString& path);
    // The refusal the relay logged, at level 0, for the path a level-0 client announced
    // as the notice kind ("new" or "task"), the path itself replaced by "<path>"; empty
    // when none came in time.
    QString refusalFor(const CWorkstation& station, const QString& kind, const QString& path) const;
    // A station of its own, prepared once for the tests that need no peer.
    CWorkstation& lone();

    QTemporaryDir m_files;
    std::unique_ptr<CWorkstation> m_lone;
};

void tst_TreeLevels::initTestCase()
{
    REQUIRE_ROOT("The relay and the users run as accounts of their own; run the tests as root.",
                 "Needs root to run the relay and the users as other accounts.");
    QVERIFY(m_files.isValid());
    QVERIFY(::chmod(QFile::encodeName(m_files.path()).constData(), 0755) == 0);
    const QString report = m_files.filePath(QStringLiteral("report.txt"));
    QVERIFY(E2e::writeFile(report, 3000) && ::chmod(QFile::encodeName(report).constData(), 0644) == 0);
}

QString tst_TreeLevels::prepare(CWorkstation& station, const QList<CWorkstation::Peer>& peers)
{
    QString error = station.install();
    if (error.isEmpty())
        error = station.configure(peers);
    if (!error.isEmpty())
        return error;
    // 2: written, no daemon told.
    if (station.client({ "secrecy", "Н", "ДСП", "С", "СС" }).exitCode != 2)
        return QStringLiteral("the levels were not written");
    // The key, the journals and the folders of every level, made as root.
    if (!station.start() || !station.stop())
        return QStringLiteral("the first run failed") + station.daemonLog();
    for (int level = 0; level < 4; ++level) {
        for (const char* folder : { "messages/output", "tasks/toTransport", "log" }) {
            if (!QDir().mkpath(station.path(QStringLiteral("data/%1/%2").arg(level).arg(QLatin1String(folder)))))
                return QStringLiteral("no folder %1 at level %2").arg(QLatin1String(folder)).arg(level);
        }
    }
    error = CTreeLayout::layOut(station.root(), CTreeLayout::Current);
    const QVector<uint> relayGroups = CTreeLayout::relayGroups();
    station.runDaemonAs(CTreeLayout::RelayUser, QList<uint>(relayGroups.begin(), relayGroups.end()));
    return error;
}

CWorkstation& tst_TreeLevels::lone()
{
    if (!m_lone) {
        m_lone = std::make_unique<CWorkstation>(QStringLiteral("Alpha"));
        const QString error = prepare(*m_lone, { { QStringLiteral("Beta"), freePort() } });
        if (!error.isEmpty())
            qWarning("%s", qPrintable(error));
    }
    return *m_lone;
}

QString tst_TreeLevels::writeAs(int level, const QByteArray& bytes, const QString& path)
{
    QFile staged(m_files.filePath(QStringLiteral("staged-%1").arg(level)));
    if (!staged.open(QIODevice::WriteOnly | QIODevice::Truncate) || staged.write(bytes) != bytes.size() || !staged.flush()
        || !staged.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther))
        return QStringLiteral("could not stage the bytes");
    const int code = CTreeLayout::runAs(userOf(level), QStringLiteral("cat %1 > %2").arg(quoted(staged.fileName()), quoted(path)),
                                        shellGroupsOf(level));
    return code == 0 ? QString() : QStringLiteral("the level-%1 user could not write %2 (%3)").arg(level).arg(path).arg(code);
}

void tst_TreeLevels::recordOfAnotherLevelStaysUnsent_data()
{
    QTest::addColumn<bool>("task"); // a status task, else a message
    QTest::addColumn<int>("tree");  // the level whose user writes it in its tree
    QTest::addColumn<int>("named"); // the level its record then names
    QTest::newRow("message of level 3 relabelled 0") << false << 3 << 0;
    QTest::newRow("message of level 0 relabelled 3") << false << 0 << 3;
    QTest::newRow("status task of level 3 relabelled 0") << true << 3 << 0;
    QTest::newRow("status task of level 0 relabelled 3") << true << 0 << 3;
}

// A level's user wrote the record in its tree and changed its level field, while no
// relay ran: the relay's start neither offers it at the level named nor says anything
// of it there, and the peer files nothing of it at any level.
void tst_TreeLevels::recordOfAnotherLevelStaysUnsent()
{
    QFETCH(bool, task);
    QFETCH(int, tree);
    QFETCH(int, named);
    CWorkstation alpha(QStringLiteral("Alpha"));
    CWorkstation beta(QStringLiteral("Beta"));
    QCOMPARE(prepare(alpha, { beta.asPeer() }), QString());
    QCOMPARE(prepare(beta, { alpha.asPeer() }), QString());
    QVERIFY2(beta.start(), qPrintable(beta.daemonLog()));

    QString id;
    QString entry; // the message folder or the task file
    if (task) {
        CTaskMessageStatus status;
        status.messageId = QStringLiteral("status-written-at-level-%1").arg(tree);
        status.secrecy = named;
        status.receiver = QStringLiteral("Alpha");
        status.taskReceiver = QStringLiteral("Beta");
        status.dateTime = QDateTime::currentDateTimeUtc();
        status.status = 3;
        status.details = QStringLiteral("text of level %1").arg(tree);
        id = status.messageId;
        entry = alpha.path(QStringLiteral("data/%1/tasks/toTransport/00000001.task").arg(tree));
        QCOMPARE(writeAs(tree, status.toByteArray(), entry), QString());
    } else {
        const CWorkstation::ClientRun sent = alpha.clientAs(
            userOf(tree), groupsOf(tree),
            { "send", "--to", "Beta", "--secrecy", QString::number(tree), m_files.filePath(QStringLiteral("report.txt")) });
        QVERIFY2(sent.exitCode == 2, qPrintable(sent.out + sent.err));
        id = sent.out.section(QLatin1Char(' '), 1, 1);
        entry = sent.out.section(QLatin1Char('\n'), 0, 0).section(QStringLiteral(" записано в "), 1).trimmed();
        QVERIFY2(entry.contains(QStringLiteral("/data/%1/messages/output/").arg(tree)), qPrintable(sent.out));
        const QString record = QDir(entry).filePath(MessageInfoFileName);
        const QByteArray bytes = relabelled(E2e::fileBytes(record), named);
        QVERIFY(!bytes.isEmpty());
        QCOMPARE(writeAs(tree, bytes, record), QString());
    }

    QVERIFY2(alpha.start(), qPrintable(alpha.daemonLog()));
    const QString refusal = QStringLiteral("не загружается");
    // Until the relay refuses it, or sends it (a message filed at Beta, a task gone).
    const auto settled = [&] {
        if (levelLog(alpha, tree).contains(refusal))
            return true;
        return task ? !QFileInfo::exists(entry) : !foldersHolding(beta, id).isEmpty();
    };
    QVERIFY2(E2e::waitFor(settled, DeliveryTimeout), qPrintable(alpha.daemonLog()));
    QVERIFY2(foldersHolding(beta, id).isEmpty(), qPrintable(foldersHolding(beta, id).join(' ')));
    QVERIFY2(!beta.logText().contains(id) && !beta.workLogText().contains(id), qPrintable(beta.daemonLog()));
    QVERIFY(QFileInfo::exists(entry));
    const QString treeLog = levelLog(alpha, tree);
    QVERIFY2(treeLog.contains(refusal) && treeLog.contains(id), qPrintable(treeLog.right(3000)));
    QVERIFY2(!levelLog(alpha, named).contains(id), qPrintable(levelLog(alpha, named).right(3000)));
    if (!task) {
        const CWorkstation::ClientRun status = alpha.clientAs(userOf(tree), groupsOf(tree), { "status", id });
        QVERIFY2(status.out.contains(QStringLiteral("уровень секретности: %1").arg(tree))
                     && status.out.contains(QStringLiteral("Транспорт не передает сообщение: ")),
                 qPrintable(status.out + status.err));
    }
    QVERIFY(alpha.stop());
    QVERIFY(beta.stop());
}

QString tst_TreeLevels::refusalFor(const CWorkstation& station, const QString& kind, const QString& path) const
{
    QProcess probe;
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments;
    for (uint group : groupsOf(0))
        arguments << QString::number(group);
    probe.start(QStringLiteral("setpriv"), { QStringLiteral("--reuid=%1").arg(userOf(0)), QStringLiteral("--regid=%1").arg(userOf(0)),
                                            QStringLiteral("--groups=") + arguments.join(QLatin1Char(',')),
                                            QStringLiteral(TRANSPORT_CLIENT_PROBE), station.path(QStringLiteral("bin")),
                                            QString::number(station.ipcPort()), kind + QLatin1Char(':') + path });
    QString line;
    const QString named = quoted(path);
    E2e::waitFor([&] {
        for (const QString& candidate : levelLog(station, 0).split(QLatin1Char('\n'))) {
            if (candidate.contains(named) && candidate.contains(QStringLiteral("отклонено")))
                line = candidate.trimmed();
        }
        return !line.isEmpty();
    }, Timeout);
    probe.closeWriteChannel();
    if (!probe.waitForFinished(Timeout))
        probe.kill();
    probe.waitForFinished(Timeout);
    return line.mid(line.indexOf(QStringLiteral("Уведомление"))).replace(named, QStringLiteral("<path>"));
}

void tst_TreeLevels::announcedEntryOfAnotherLevelTellsNothing_data()
{
    QTest::addColumn<QString>("kind"); // the probe's notice
    QTest::addColumn<QString>("entry"); // below the level's data folder
    QTest::addColumn<int>("level");
    for (int level = 1; level < 4; ++level) {
        for (const auto& entry : announcedEntries()) {
            QTest::addRow("%s of level %d", qPrintable(entry.first), level)
                << (entry.second.startsWith(QLatin1String("tasks")) ? QStringLiteral("task") : QStringLiteral("new")) << entry.second
                << level;
        }
    }
}

// A level-0 client names an entry of a higher level: the refusal in its log reads as
// that of a missing entry of its own level, and names nothing of the other level but
// the path the client gave.
void tst_TreeLevels::announcedEntryOfAnotherLevelTellsNothing()
{
    QFETCH(QString, kind);
    QFETCH(QString, entry);
    QFETCH(int, level);
    CWorkstation& alpha = lone();
    if (!alpha.isRunning()) {
        for (int other = 1; other < 4; ++other) {
            const QString message = alpha.path(QStringLiteral("data/%1/messages/output/00000001").arg(other));
            const QString taskFile = alpha.path(QStringLiteral("data/%1/tasks/toTransport/00000001.task").arg(other));
            QVERIFY(QDir().mkpath(message) && QFile(taskFile).open(QIODevice::WriteOnly));
        }
        QVERIFY2(alpha.start(), qPrintable(alpha.daemonLog()));
    }

    const QString own = alpha.path(QLatin1String("data/0/") + entry.left(entry.lastIndexOf(QLatin1Char('/'))) + QStringLiteral("/00000098"));
    const QString baseline = refusalFor(alpha, kind, own + (kind == QLatin1String("task") ? QStringLiteral(".task") : QString()));
    QVERIFY2(!baseline.isEmpty(), qPrintable(alpha.daemonLog()));
    const QString path = alpha.path(QStringLiteral("data/%1/%2").arg(level).arg(entry));
    QCOMPARE(refusalFor(alpha, kind, path), baseline);
    // Every line of the asker's log that names the other level names it by a path a client gave.
    const QString other = QStringLiteral("/data/%1/").arg(level);
    for (const QString& line : levelLog(alpha, 0).split(QLatin1Char('\n'))) {
        const auto given = [&](const QPair<QString, QString>& announced) {
            return line.contains(quoted(alpha.path(QStringLiteral("data/%1/%2").arg(level).arg(announced.second))));
        };
        const QList<QPair<QString, QString>> announced = announcedEntries();
        QVERIFY2(!line.contains(other) || std::any_of(announced.begin(), announced.end(), given), qPrintable(line));
    }
}

void tst_TreeLevels::sendAtUnwritableLevelSaysSoOnce_data()
{
    QTest::addColumn<int>("user");
    QTest::addColumn<int>("level");
    QTest::newRow("level-0 user sending at level 3") << 0 << 3;
    QTest::newRow("level-3 user sending at level 0") << 3 << 0;
}

// One line, exit 4, and nothing made or logged at that level, instead of failures to
// make folders that exist and a count of lost log lines.
void tst_TreeLevels::sendAtUnwritableLevelSaysSoOnce()
{
    QFETCH(int, user);
    QFETCH(int, level);
    CWorkstation& alpha = lone();
    QVERIFY(alpha.stop());
    const QString levelFolder = alpha.path(QStringLiteral("data/%1").arg(level));
    const auto entries = [&] {
        QStringList names;
        QDirIterator all(levelFolder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (all.hasNext())
            names << all.next();
        return names;
    };
    const QStringList before = entries();
    const CWorkstation::ClientRun sent = alpha.clientAs(
        userOf(user), groupsOf(user),
        { "send", "--to", "Beta", "--secrecy", QString::number(level), m_files.filePath(QStringLiteral("report.txt")) });
    QCOMPARE(sent.exitCode, 4);
    QCOMPARE(sent.out, QString());
    const QStringList said = sent.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2(said.size() == 1 && said.first().contains(QStringLiteral("не может писать в уровень секретности %1").arg(level)),
             qPrintable(sent.err));
    QCOMPARE(entries(), before);
}

QTEST_GUILESS_MAIN(tst_TreeLevels)
#include "tst_treelevels.moc"
