// The channel plug-in host at work with plug-ins whose servers run in-memory lines:
// server threads started and stopped within their time limits (one server stops too
// late and is left behind), channels.conf switching types on and off, the blocking
// call with its outcome re-emitted with the channel type, and queries that race with
// a server going away.
#include "../protocol/protocolfixture.h"
#include "cchannelenablesettings.h"
#include "cchannelplugin.h"
#include "cchannelsstate.h"
#include "ctestinstallation.h"
#include "ctransportplugins.h"
#include "plugintrace.h"
#include "_ctransportipcproxy.h"

#include <QLibrary>
#include <QtTest>

using namespace ManagerFixture;
using namespace ProtocolFixture;

namespace {

const int Wired = 74;
const int Sluggish = 75;
const int StopTimeout = 1000; // ms; the sluggish plug-in ends its stop 2500 ms late

struct Group
{
    int type;
    QString name;
    QString state;
};

// The group rows of a channels table.
QList<Group> groupsOf(const QByteArray& table)
{
    QDataStream in(table);
    qint32 count = 0;
    in >> count;
    QList<Group> groups;
    for (int i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        Group group;
        qint32 lines = 0;
        in >> group.type >> group.name >> group.state >> lines;
        for (int line = 0; line < lines; ++line) {
            QString name, state;
            qint64 in_, out;
            in >> name >> state >> in_ >> out;
        }
        groups.append(group);
    }
    return groups;
}

} // namespace

class tst_TransportServers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void startAndStop();
    void lateServerIsLeftBehind();
    void hostEndWaitsForALateServer();
    void enablingByChannelsConf();
    void callAndItsOutcome();
    void onlineAnswerIsKeptUntilSettingsChange();
    void queriesRaceWithAServerGoingAway();

private:
    void load(const QStringList& names);
    QStringList takeTrace();
    static void setEnabled(int type, bool enabled);

    std::unique_ptr<CTestInstallation> m_installation;
    std::unique_ptr<CManagerOwnerStandIn> m_owner;
    std::unique_ptr<CConnectionManager> m_manager;
    std::unique_ptr<CTransportPlugins> m_host;
    std::unique_ptr<QTemporaryDir> m_plugins;
    CPluginTrace m_trace;
};

// The stop time-out is read once per process, so it is set before any test runs.
void tst_TransportServers::initTestCase()
{
    m_installation = std::make_unique<CTestInstallation>();
    QVERIFY(m_installation->isValid());
    m_installation->writeSetting(QStringLiteral("Details/transportServerThreadStopTimeout"), StopTimeout);
    CSettings::resetShared();
    m_trace.setPath(m_installation->path(QStringLiteral("trace")));
}

void tst_TransportServers::init()
{
    QFile::remove(Global::channelsFilePath());
    takeTrace();
    m_owner = std::make_unique<CManagerOwnerStandIn>();
    m_manager = std::make_unique<CConnectionManager>(m_owner.get());
    QVERIFY(writeAbonents("own", { AbonentSpec("peer") }));
    m_manager->init();
    m_host = std::make_unique<CTransportPlugins>(m_manager.get(), m_owner.get());
}

void tst_TransportServers::cleanup()
{
    m_host.reset();
    m_manager.reset();
    m_owner.reset();
}

void tst_TransportServers::load(const QStringList& names)
{
    m_plugins = std::make_unique<QTemporaryDir>();
    QVERIFY(m_plugins->isValid());
    const QDir folder(m_plugins->path());
    for (const QString& name : names) {
        const QString target = folder.filePath(QStringLiteral("lib%1.so").arg(name));
        QVERIFY(QFile::copy(QStringLiteral(HOSTED_PLUGIN_DIR "/libhosted_%1.so").arg(name), target));
        QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    }
    m_host->load(folder);
    QCOMPARE(m_host->types().size(), names.size());
}

QStringList tst_TransportServers::takeTrace()
{
    return m_trace.take();
}

void tst_TransportServers::setEnabled(int type, bool enabled)
{
    CChannelEnableSettings settings;
    QVERIFY(settings.load().isEmpty());
    settings.setEnabled(type, enabled);
    QVERIFY(settings.save().isEmpty());
}

void tst_TransportServers::startAndStop()
{
    load({ "wired" });
    QVERIFY(!m_host->plugin(Wired));
    m_host->start();
    QVERIFY(m_host->hasServerThread(Wired));
    QCOMPARE(m_host->plugin(Wired)->name(), QStringLiteral("wired"));
    QVERIFY(m_host->hasFreeChannel(Wired));
    QVERIFY(m_host->isHardwareOn(Wired));
    QCOMPARE(takeTrace(), QStringList{ "start" });

    m_host->stop();
    QVERIFY(!m_installation->logText().contains(QStringLiteral("не остановились вовремя")));
    QCOMPARE(takeTrace(), (QStringList{ "stop", "finished", "deleted" }));
    QVERIFY(!m_host->hasServerThread(Wired));
    QVERIFY(!m_host->plugin(Wired));
    QVERIFY(!m_host->isHardwareOn(Wired));

    m_host->start(); // a restart makes a new server
    QVERIFY(m_host->isHardwareOn(Wired));
    QCOMPARE(takeTrace(), QStringList{ "start" });
}

void tst_TransportServers::lateServerIsLeftBehind()
{
    load({ "wired", "sluggish" });
    m_host->start();
    QVERIFY(m_host->hasServerThread(Sluggish));
    m_host->stop();
    QVERIFY(!m_host->hasServerThread(Sluggish));
    QVERIFY(!m_host->hasServerThread(Wired));
    QStringList trace = takeTrace();
    QCOMPARE(trace.count("deleted"), 1);
    QVERIFY(m_installation->logText().contains(
        "Некоторые потоки транспортных серверов не остановились вовремя и оставлены завершаться самостоятельно: sluggish"));
    // The late server still ends and is deleted in its own thread; its end reaches no one.
    QSignalSpy disconnected(m_host.get(), &CTransportPlugins::disconnected);
    QTRY_COMPARE_WITH_TIMEOUT((trace += takeTrace()).count("deleted"), 2, 10000);
    QVERIFY(disconnected.isEmpty());
}

// The daemon frees the manager, work log and channel state right after the host: a
// server thread still running then would use them freed.
void tst_TransportServers::hostEndWaitsForALateServer()
{
    load({ "wired", "sluggish" });
    m_host->start();
    m_host->stop();
    QCOMPARE(takeTrace().count("deleted"), 1);
    m_host.reset();
    QCOMPARE(takeTrace().count("deleted"), 1);
}

void tst_TransportServers::enablingByChannelsConf()
{
    CChannelsState state;
    QSignalSpy tables(_CTransportIpcProxy::instance(), &_CTransportIpcProxy::channelsState);
    m_host->setChannelsState(&state);
    setEnabled(Wired, false);
    load({ "wired" });
    m_host->start();
    QVERIFY(!m_host->hasServerThread(Wired));
    QVERIFY(!m_host->hasFreeChannel(Wired));
    QVERIFY(!m_host->isHardwareOn(Wired));
    QVERIFY(!m_host->connectToAbonent("peer", Wired, "ip"));
    QVERIFY(m_host->plugin(Wired)); // its thread exists, unstarted
    tables.clear();
    state.sendData(false);
    QCOMPARE(tables.size(), 1);
    const QList<Group> groups = groupsOf(tables.at(0).at(0).toByteArray());
    QCOMPARE(groups.size(), 1);
    QCOMPARE(groups.at(0).type, Wired);
    QCOMPARE(groups.at(0).state, QStringLiteral("Выключен"));

    setEnabled(Wired, true);
    m_host->channelEnableSettingsChanged();
    QTRY_VERIFY(m_host->isHardwareOn(Wired));
    QCOMPARE(takeTrace(), QStringList{ "start" });

    setEnabled(Wired, false);
    m_host->channelEnableSettingsChanged();
    QTRY_VERIFY(!m_host->hasServerThread(Wired));
    QCOMPARE(takeTrace(), (QStringList{ "stop", "finished", "deleted" }));

    tables.clear();
    m_host->stop();
    QVERIFY(!tables.isEmpty());
    QCOMPARE(groupsOf(tables.last().at(0).toByteArray()).size(), 0);
}

void tst_TransportServers::callAndItsOutcome()
{
    QSignalSpy connected(m_host.get(), &CTransportPlugins::connected);
    QSignalSpy notConnected(m_host.get(), &CTransportPlugins::notConnected);
    QSignalSpy disconnected(m_host.get(), &CTransportPlugins::disconnected);
    load({ "wired" });
    m_host->start();
    QLibrary library(QDir(m_plugins->path()).filePath(QStringLiteral("libwired.so")));
    using FarEndFunction = CChannel* (*)();
    auto takeFarEnd = reinterpret_cast<FarEndFunction>(library.resolve("wiredTakeFarEnd"));
    QVERIFY(takeFarEnd);
    takeTrace();

    QVERIFY(m_host->connectToAbonent("nobody", Wired, "refuse"));
    QCOMPARE(takeTrace(), QStringList{ "call nobody" }); // the slot ran before the call returned
    QTRY_COMPARE(notConnected.size(), 1);
    QCOMPARE(notConnected.at(0), (QVariantList{ "nobody", Wired }));

    QVERIFY(m_host->connectToAbonent("peer", Wired, "ip"));
    QCOMPARE(takeTrace(), QStringList{ "call peer" });
    std::unique_ptr<CChannel> far(takeFarEnd());
    QVERIFY(far);
    // The previous release's card is taken at once, with no hash check for this far end to send.
    far->write(version(16) + card("peer", 30000, CTransportProtocol::previousCardText()));
    QTRY_COMPARE(connected.size(), 1);
    QCOMPARE(connected.at(0), (QVariantList{ "peer", Wired, 1 }));

    m_host->keepAliveConnection(Wired, 1);
    m_host->disconnectFromAbonent("peer", Wired, 1);
    QTRY_COMPARE(disconnected.size(), 1);
    QCOMPARE(disconnected.at(0), (QVariantList{ "peer", Wired, 1, false }));
    QCOMPARE(takeTrace(), (QStringList{ "keep 1", "disconnect peer 1" }));
    QCOMPARE(notConnected.size(), 1);
    QCOMPARE(connected.size(), 1);
}

void tst_TransportServers::onlineAnswerIsKeptUntilSettingsChange()
{
    load({ "wired" });
    QVERIFY(!m_host->canCheckOnline(Wired)); // no server yet: asked again later
    m_host->start();
    QVERIFY(m_host->canCheckOnline(Wired));
    QVERIFY(m_host->canCheckOnline(Wired));
    m_host->channelSettingsChanged();
    QVERIFY(m_host->canCheckOnline(Wired));
    QStringList trace;
    QTRY_VERIFY((trace += takeTrace()).contains("settings"));
    QCOMPARE(trace.count("online asked"), 2);
}

// Every query must meet either the whole server or none: the thread deletes its
// server when a stop ends its loop, while the main thread goes on asking and calling.
void tst_TransportServers::queriesRaceWithAServerGoingAway()
{
    load({ "wired" });
    m_host->start();
    for (int round = 0; round < 5; ++round) {
        setEnabled(Wired, false);
        m_host->channelEnableSettingsChanged();
        QElapsedTimer timer;
        timer.start();
        while (m_host->hasServerThread(Wired) && !timer.hasExpired(5000)) {
            m_host->hasFreeChannel(Wired);
            m_host->isHardwareOn(Wired);
            m_host->canCheckOnline(Wired);
            m_host->channelSettingsChanged(Wired);
            m_host->connectToAbonent("nobody", Wired, "refuse");
        }
        QVERIFY(!m_host->hasServerThread(Wired));
        QVERIFY(!m_host->connectToAbonent("nobody", Wired, "refuse"));
        setEnabled(Wired, true);
        m_host->channelEnableSettingsChanged();
        QTRY_VERIFY(m_host->isHardwareOn(Wired));
    }
}

QTEST_GUILESS_MAIN(tst_TransportServers)

#include "tst_transportservers.moc"
