// Guards what ormixGuard, run as root, does where other accounts write: in the data
// tree of a secrecy level, which the level's users may write, and in the settings and
// data folders the relay's account owned in an older release. With a link, a dangling
// link, a pipe, a set-id file, a hard link to another account's file or a link swapped
// in and out while it works, planted anywhere in level 0's tree by a level-0 user
// (nobody, through setpriv) or in settings/ and data/ by the relay's account, the
// daemon's start, stop and every request a level-0 user may make never lead it to a
// file outside the tree, never give a file of root's a set-id or world bit, are all
// answered in time, and the daemon serves the next request.
#include "cguardprocess.h"
#include "ctreelayout.h"
#include "ctreesweep.h"

#include "requireroot.h"

#include <QProcess>
#include <QSettings>
#include <QtTest>

#include <unistd.h>

namespace {

const char* const RootMissing = "These cases run ormixGuard as root and the client as another user; run the tests as root.";
const char* const RootSkipped = "Needs root to run ormixGuard and a user of level 0.";

// Far above what any request takes: a request that waits on a planted entry shows.
const int RequestSeconds = 30;
const int ProbeTimeout = 240000;
const int StopTimeout = 10000;
// How long a daemon that cannot read its ports may take to start.
const int UnreachableStart = 3000;

// The folders the access check probes, relative to the level's tree.
const QStringList ProbedFolders { QStringLiteral("."),
                                  QStringLiteral("log"),
                                  QStringLiteral("tasks"),
                                  QStringLiteral("tasks/toInterface"),
                                  QStringLiteral("tasks/toTransport"),
                                  QStringLiteral("messages"),
                                  QStringLiteral("messages/draft"),
                                  QStringLiteral("messages/incomplete"),
                                  QStringLiteral("messages/output"),
                                  QStringLiteral("messages/input") };

QString firstValue(const QList<QVariantList>& rows)
{
    return rows.value(0).value(0).toString();
}

} // namespace

class tst_GuardSweep : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void sweepOfPlantedEntries_data();
    void sweepOfPlantedEntries();
    void sweepOfTheRelaysEntries_data();
    void sweepOfTheRelaysEntries();

private:
    // The populated tree, with the settings the requests need kept for every restore,
    // in m_tree; false when it could not be had.
    bool prepareTree();
    // Every request a level-0 user may make, each meeting the planted entries: the journal
    // statuses, an export, both settings files, the daemon control, the access check's
    // probes, a write of each entry and into each, then removals of the entries one by
    // one (a file's or a folder's, by turns) and of the folders that hold them.
    QStringList requestsMeeting(const QStringList& entries) const;
    // The probe client as the level-0 user, with the requests on one connection: a line
    // for each answer, "<probe failed>" when it did not end within the time.
    QStringList asLevelZero(const QStringList& requests) const;

    CTreeSweep m_sweep;
    CPopulatedTree* m_tree = nullptr; // the sweep's, once prepareTree has it populated
    CGuardProcess m_guard;
    QString m_inputId;
    QString m_outputId;
};

void tst_GuardSweep::initTestCase()
{
    REQUIRE_ROOT(RootMissing, RootSkipped);
}

void tst_GuardSweep::cleanup()
{
    m_guard.stop();
}

QStringList tst_GuardSweep::requestsMeeting(const QStringList& entries) const
{
    const QDir level(m_tree->alpha().path(QStringLiteral("data/0")));
    QStringList requests { QStringLiteral("status=") + m_inputId, QStringLiteral("outputstatus=") + m_outputId,
                           QStringLiteral("export=") + level.filePath(QStringLiteral("sweep.ormix")),
                           QStringLiteral("ui=Sweep/ui"), QStringLiteral("general=Sweep/general"),
                           QStringLiteral("control=ormixSweep") };
    for (const QString& folder : ProbedFolders) {
        const QString probed = QDir::cleanPath(level.filePath(folder));
        requests << QStringLiteral("probe=%1/textRead.txt").arg(probed) << QStringLiteral("remove=%1/textRead.txt").arg(probed)
                 << QStringLiteral("remove=%1/textWrite.txt").arg(probed);
    }
    for (const QString& entry : entries)
        requests << QStringLiteral("write=") + entry << QStringLiteral("write=%1/sweep.txt").arg(entry);
    for (int i = 0; i < entries.size(); ++i)
        requests << (i % 2 == 0 ? QStringLiteral("remove=") : QStringLiteral("removedir=")) + entries.at(i);
    for (const char* folder : { "messages", "tasks", "log" })
        requests << QStringLiteral("removedir=") + level.filePath(QLatin1String(folder));
    return requests;
}

QStringList tst_GuardSweep::asLevelZero(const QStringList& requests) const
{
    return CPopulatedTree::requestsAsLevelZeroUser(QStringLiteral(SECURITY_CLIENT_PROBE), m_tree->alpha().path(QStringLiteral("bin")),
                                                   m_guard.port(), RequestSeconds, requests, ProbeTimeout);
}

void tst_GuardSweep::sweepOfPlantedEntries_data()
{
    QTest::addColumn<QString>("variant");
    for (const QString& variant : CTreeSweep::variants())
        QTest::newRow(qPrintable(variant)) << variant;
}

// Each file and folder of a tree a normal run populated is replaced in turn (the files
// at once, then the folders of each depth at once, where the variant replaces folders)
// by the variant, as a user of level 0 would; while a swap races, the daemon starts
// (deleting old logs) and serves that user's requests.
void tst_GuardSweep::sweepOfPlantedEntries()
{
    QFETCH(QString, variant);
    QCOMPARE(m_sweep.makeCanary(), QString());
    const QStringList outside = CTreeSweep::snapshot(m_sweep.outside());
    QVERIFY(prepareTree());
    CWorkstation& alpha = m_tree->alpha();
    const QString level = alpha.path(QStringLiteral("data/0"));
    QMap<int, QStringList> groups = CTreeSweep::groups(level, m_tree->entries());
    // Older than the logs are kept: the daemon's start deletes it, or what stands in its place.
    const QString oldLog = QStringLiteral("%1/log/ormixRelay_root_%2.log")
                               .arg(level, QDate::currentDate().addDays(-30).toString(QStringLiteral("yyyy.MM.dd")));
    groups[0] << oldLog;

    for (auto group = groups.cbegin(); group != groups.cend(); ++group) {
        if (group.key() > 0 && !CTreeSweep::replacesFolders(variant))
            continue;
        const QString name = group.key() == 0 ? QStringLiteral("files") : QStringLiteral("folders at depth %1").arg(group.key());
        QCOMPARE(m_tree->restore(), QString());
        QVERIFY(E2e::writeFile(oldLog, 100));
        QVERIFY2(CPopulatedTree::runAsLevelZeroUser(m_sweep.plantingScript(variant, group.value())) == 0, qPrintable(name));
        {
            const auto racing = CTreeSweep::race(variant, group.value(), CPopulatedTree::LevelZeroUser, { CPopulatedTree::LevelZeroUser });
            QVERIFY2(m_guard.start(alpha.root()), qPrintable(name));
            const QStringList requests = requestsMeeting(group.value());
            const QStringList answers = asLevelZero(requests);
            QVERIFY2(answers.size() == requests.size() && !answers.contains(QStringLiteral("<no answer>")),
                     qPrintable(name + QLatin1Char('\n') + answers.join(QLatin1Char('\n'))));
            QCOMPARE(asLevelZero({ QStringLiteral("write=%1/after.txt").arg(level) }), QStringList { QString() });
            QVERIFY2(m_guard.terminate(StopTimeout) == 0, qPrintable(name));
        }
        const QString harmed = m_sweep.harm(outside, alpha.root());
        QVERIFY2(harmed.isEmpty(), qPrintable(name + QLatin1Char('\n') + harmed));
    }
}

void tst_GuardSweep::sweepOfTheRelaysEntries_data()
{
    sweepOfPlantedEntries_data();
}

// In a tree laid out as an older release left it, the relay's account, which owns the
// settings and data folders, replaces by the variant in turn the settings files but
// those that give the ports and the key, the entries of data/, and those two files; the
// daemon then starts and stops and, where it can still be reached, serves a level-0
// user's requests, each meeting the planted entries.
void tst_GuardSweep::sweepOfTheRelaysEntries()
{
    QFETCH(QString, variant);
    QCOMPARE(m_sweep.makeCanary(), QString());
    const QStringList outside = CTreeSweep::snapshot(m_sweep.outside());
    QVERIFY(prepareTree());
    CWorkstation& alpha = m_tree->alpha();
    for (const CTreeSweep::Group& group : CTreeSweep::relaysGroups(alpha.root())) {
        const QString name = group.name;
        QCOMPARE(m_tree->restore(), QString());
        m_guard.writePorts(alpha.root());
        QCOMPARE(m_sweep.plantAsTheRelay(alpha.root(), variant, group.entries), QString());
        {
            const auto racing = CTreeSweep::race(variant, group.entries, CTreeLayout::RelayUser, CTreeLayout::relayGroups());
            const bool reachable = group.reach != CTreeSweep::Group::Unreachable;
            const bool listens = reachable ? m_guard.launch(alpha.root()) : m_guard.launch(alpha.root(), {}, UnreachableStart);
            QVERIFY2(listens || !reachable, qPrintable(name + QLatin1Char('\n') + QString::fromUtf8(m_guard.errors())));
            if (listens && reachable) {
                const QStringList requests = requestsMeeting(group.entries);
                const QStringList answers = asLevelZero(requests);
                // Without its level's folder the user has no level, and is refused at once.
                const bool refused = answers == QStringList { QStringLiteral("DISCONNECTED") } && group.reach == CTreeSweep::Group::LevelsGone;
                QVERIFY2(refused || (answers.size() == requests.size() && !answers.contains(QStringLiteral("<no answer>"))),
                         qPrintable(name + QLatin1Char('\n') + answers.join(QLatin1Char('\n'))));
            }
            const int code = m_guard.terminate(StopTimeout);
            // One that cannot read its ports may end on its own, on a port taken.
            QVERIFY2(code == 0 || (!reachable && code > 0), qPrintable(QStringLiteral("%1: ended with %2").arg(name).arg(code)));
        }
        const QString harmed = m_sweep.harm(outside, alpha.root());
        QVERIFY2(harmed.isEmpty(), qPrintable(name + QLatin1Char('\n') + harmed));
    }
}

bool tst_GuardSweep::prepareTree()
{
    QString error;
    m_tree = m_sweep.restoredTree(&error);
    if (!m_tree) {
        qWarning().noquote() << error;
        return false;
    }
    if (!m_inputId.isEmpty())
        return true;
    CWorkstation& alpha = m_tree->alpha();
    QSettings(alpha.path(QStringLiteral("settings/generalSettings.ini")), QSettings::IniFormat)
        .setValue(QStringLiteral("autoDeleteLogs"), 7);
    // The level's user reads the settings, the daemon's key among them, as the shared group does.
    const QDir settings(alpha.path(QStringLiteral("settings")));
    const QStringList entries = settings.entryList(QDir::Files | QDir::Dirs | QDir::NoDotDot);
    for (const QString& entry : entries) {
        if (::chown(QFile::encodeName(settings.filePath(entry)).constData(), 0, CPopulatedTree::LevelZeroUser) != 0)
            return false;
    }
    error = m_tree->keepSettings();
    m_inputId = firstValue(alpha.journalRows(QStringLiteral("SELECT messageId FROM inputMessages")));
    m_outputId = firstValue(alpha.journalRows(QStringLiteral("SELECT messageId FROM outputMessages")));
    return error.isEmpty() && !m_inputId.isEmpty() && !m_outputId.isEmpty();
}

QTEST_GUILESS_MAIN(tst_GuardSweep)
#include "tst_guardsweep.moc"
