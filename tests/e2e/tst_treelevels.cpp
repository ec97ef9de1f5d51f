// A level is the tree a thing lies in, never a field its level's users may rewrite: a
// message or status task whose record names another level than its tree's is neither
// offered nor logged at the level it names (it stays where it lies, the tree's level's
// log and ormixClient status say why); a client naming a folder, task file or message
// of a level its user may not write hears the same, in its own level's log, whether that
// entry exists or not, and nothing of it reaches the other level's log; a user sending at a level it may not write is told so in one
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
#include <QRegularExpression>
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

// What a client names of another level, by the case's name: the probe's notice and the
// entry below the level's data folder, or none for the id of the level's held message.
struct Named
{
    QString name;
    QString kind;
    QString entry;
};

QList<Named> namedEntries()
{
    return { { QStringLiteral("existing message folder"), QStringLiteral("new"), QStringLiteral("messages/output/00000001") },
             { QStringLiteral("missing message folder"), QStringLiteral("new"), QStringLiteral("messages/output/00000099") },
             { QStringLiteral("existing task file"), QStringLiteral("task"), QStringLiteral("tasks/toTransport/00000001.task") },
             { QStringLiteral("missing task file"), QStringLiteral("task"), QStringLiteral("tasks/toTransport/00000099.task") },
             { QStringLiteral("deletion of a held message"), QStringLiteral("deleted"), QString() },
             { QStringLiteral("changed transfer record of a held message"), QStringLiteral("changed"), QString() },
             { QStringLiteral("automatic deletion answer for a held message"), QStringLiteral("deletable"), QString() } };
}

// A log line without its times and dates, its spacing made single.
QString untimed(const QString& line)
{
    static const QRegularExpression times(QStringLiteral("\\d\\d[:.]\\d\\d[:.]\\d{2,4}(\\.\\d+)?"));
    return QString(line).remove(times).simplified();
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
    void namedEntryOfAnotherLevelTellsNothing_data();
    void namedEntryOfAnotherLevelTellsNothing();
    void sendAtUnwritableLevelSaysSoOnce_data();
    void sendAtUnwritableLevelSaysSoOnce();

private:
    // Installs the station with four levels and the peers, runs it once as root and lays
    // its tree out for the accounts; later starts run the relay under its own account.
    static QString prepare(CWorkstation& station, const QList<CWorkstation::Peer>& peers);
    // Writes the bytes to the file as the level's user would. Empty on success.
    QString writeAs(int level, const QByteArray& bytes, const QString& path);
    // The lines the relay wrote in level 0's logs about what a level-0 client named (a
    // path or message id) in a notice of the kind ("new", "task", "deleted", "changed",
    // "deletable"): the new lines naming it, it replaced by "<named>", without times. The relay
    // is done with it once a later deletion notice of a missing message is logged; a
    // first line "no answer" when that did not come in time.
    QStringList answerTo(const CWorkstation& station, const QString& kind, const QString& named);
    // A station of its own, prepared once for the tests that need no peer, with a queued
    // message of each level written by that level's user.
    CWorkstation& lone();

    QTemporaryDir m_files;
    std::unique_ptr<CWorkstation> m_lone;
    QStringList m_heldIds; // of the lone station's queued messages, by level
    int m_probes = 0;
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
    QString error = station.installWithFourLevels(peers);
    if (!error.isEmpty())
        return error;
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
        if (alpha.levelLogText(tree).contains(refusal))
            return true;
        return task ? !QFileInfo::exists(entry) : !foldersHolding(beta, id).isEmpty();
    };
    QVERIFY2(E2e::waitFor(settled, DeliveryTimeout), qPrintable(alpha.daemonLog()));
    QVERIFY2(foldersHolding(beta, id).isEmpty(), qPrintable(foldersHolding(beta, id).join(' ')));
    QVERIFY2(!beta.logText().contains(id) && !beta.workLogText().contains(id), qPrintable(beta.daemonLog()));
    QVERIFY(QFileInfo::exists(entry));
    const QString treeLog = alpha.levelLogText(tree);
    QVERIFY2(treeLog.contains(refusal) && treeLog.contains(id), qPrintable(treeLog.right(3000)));
    QVERIFY2(!alpha.levelLogText(named).contains(id), qPrintable(alpha.levelLogText(named).right(3000)));
    if (!task) {
        const CWorkstation::ClientRun status = alpha.clientAs(userOf(tree), groupsOf(tree), { "status", id });
        QVERIFY2(status.out.contains(QStringLiteral("уровень секретности: %1").arg(tree))
                     && status.out.contains(QStringLiteral("Транспорт не передает сообщение: ")),
                 qPrintable(status.out + status.err));
    }
    QVERIFY(alpha.stop());
    QVERIFY(beta.stop());
}

QStringList tst_TreeLevels::answerTo(const CWorkstation& station, const QString& kind, const QString& named)
{
    const QString done = QStringLiteral("done-%1").arg(++m_probes);
    const auto naming = [&] { return station.levelLogText(0).split(QLatin1Char('\n')).filter(named); };
    QStringList earlier = naming();
    QProcess probe;
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList groups;
    for (uint group : groupsOf(0))
        groups << QString::number(group);
    probe.start(QStringLiteral("setpriv"), { QStringLiteral("--reuid=%1").arg(userOf(0)), QStringLiteral("--regid=%1").arg(userOf(0)),
                                            QStringLiteral("--groups=") + groups.join(QLatin1Char(',')),
                                            QStringLiteral(TRANSPORT_CLIENT_PROBE), station.path(QStringLiteral("bin")),
                                            QString::number(station.ipcPort()), kind + QLatin1Char(':') + named,
                                            QStringLiteral("deleted:") + done });
    const bool answered = E2e::waitFor([&] { return station.levelLogText(0).contains(quoted(done)); }, Timeout);
    probe.closeWriteChannel();
    if (!probe.waitForFinished(Timeout))
        probe.kill();
    probe.waitForFinished(Timeout);
    QStringList lines;
    if (!answered)
        lines << QStringLiteral("no answer");
    for (const QString& line : naming()) {
        if (!earlier.removeOne(line))
            lines << untimed(QString(line).replace(named, QStringLiteral("<named>")));
    }
    return lines;
}

void tst_TreeLevels::namedEntryOfAnotherLevelTellsNothing_data()
{
    QTest::addColumn<int>("level"); // the level whose entry it names
    QTest::addColumn<QString>("kind"); // the probe's notice
    QTest::addColumn<QString>("entry"); // below the level's data folder; none: the held message's id
    for (int level = 1; level < 4; ++level) {
        for (const Named& named : namedEntries())
            QTest::addRow("%s of level %d", qPrintable(named.name), level) << level << named.kind << named.entry;
    }
}

// A level-0 client names an entry of a higher level: what its level's log says of it
// reads as of a missing entry of its own level, names nothing of the other level but
// what the client gave, and the other level's log says nothing of it.
void tst_TreeLevels::namedEntryOfAnotherLevelTellsNothing()
{
    QFETCH(int, level);
    QFETCH(QString, kind);
    QFETCH(QString, entry);
    CWorkstation& alpha = lone();
    if (!alpha.isRunning()) {
        QCOMPARE(m_heldIds.size(), 0);
        for (int other = 0; other < 4; ++other) {
            const CWorkstation::ClientRun sent = alpha.clientAs(
                userOf(other), groupsOf(other),
                { "send", "--to", "Beta", "--secrecy", QString::number(other), m_files.filePath(QStringLiteral("report.txt")) });
            QVERIFY2(sent.exitCode == 2, qPrintable(sent.out + sent.err));
            m_heldIds << sent.out.section(QLatin1Char(' '), 1, 1);
            const QString message = alpha.path(QStringLiteral("data/%1/messages/output/00000001").arg(other));
            const QString taskFile = alpha.path(QStringLiteral("data/%1/tasks/toTransport/00000001.task").arg(other));
            QVERIFY(QDir().mkpath(message) && QFile(taskFile).open(QIODevice::WriteOnly));
        }
        QVERIFY2(alpha.start(), qPrintable(alpha.daemonLog()));
    }

    const bool byId = entry.isEmpty();
    const QString named = byId ? m_heldIds.value(level) : alpha.path(QStringLiteral("data/%1/%2").arg(level).arg(entry));
    QVERIFY(!named.isEmpty());
    const QString ownFolder = alpha.path(QStringLiteral("data/0/") + entry.left(entry.lastIndexOf(QLatin1Char('/'))));
    const QString missing = byId ? QStringLiteral("missing-%1").arg(m_probes)
                                 : ownFolder + QStringLiteral("/%1").arg(90000000 + m_probes)
            + (kind == QLatin1String("task") ? QStringLiteral(".task") : QString());
    const QStringList baseline = answerTo(alpha, kind, missing);
    const auto othersLines = [&] {
        return alpha.levelLogText(level).split(QLatin1Char('\n')).filter(named);
    };
    const QStringList before = othersLines();
    QCOMPARE(answerTo(alpha, kind, named), baseline);
    const QStringList after = othersLines();
    QVERIFY2(after == before, qPrintable(after.mid(before.size()).join(QLatin1Char('\n'))));
    // Every line of the asker's log that names the other level names it by what a client gave.
    const QString other = QStringLiteral("/data/%1/").arg(level);
    for (const QString& line : alpha.levelLogText(0).split(QLatin1Char('\n'))) {
        const auto given = [&](const Named& each) {
            return !each.entry.isEmpty() && line.contains(quoted(alpha.path(QStringLiteral("data/%1/%2").arg(level).arg(each.entry))));
        };
        const QList<Named> all = namedEntries();
        QVERIFY2(!line.contains(other) || std::any_of(all.begin(), all.end(), given), qPrintable(line));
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
