// Guards the contract between the daemon and a channel plug-in library: the four C
// exports are found by name in a library built with hidden symbols, and the signals of
// a server made inside the library reach the host's connections.
#include "cchannelserver.h"
#include "channelpluginexports.h"

#include <QLibrary>
#include <QSignalSpy>
#include <QtTest>

// Each test function gets a freshly loaded library and a new plug-in instance from init(), and
// cleanup() gives it back, so no state carries from one test to the next.
class tst_ChannelPluginExports : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void exportsAreFoundByName();
    void serverSignalsReachTheHost();
    void defaultReconnectSteps_data();
    void defaultReconnectSteps();

private:
    // The path is set at build time, and the library must export the functions resolved below by
    // name.
    QLibrary m_library{QStringLiteral(TEST_CHANNEL_PLUGIN_PATH)};
    CChannelPlugin* m_plugin = nullptr;
    // Kept from init() so cleanup() can return the instance through the library's own export
    // instead of deleting it here.
    ChannelPluginExports::DeleteInstanceFunction m_deleteInstance = nullptr;
};

void tst_ChannelPluginExports::init()
{
    QVERIFY2(m_library.load(), qPrintable(m_library.errorString()));
    auto instance = reinterpret_cast<ChannelPluginExports::InstanceFunction>(
        m_library.resolve(ChannelPluginExports::InstanceName));
    m_deleteInstance = reinterpret_cast<ChannelPluginExports::DeleteInstanceFunction>(
        m_library.resolve(ChannelPluginExports::DeleteInstanceName));
    // Both exports must resolve before the instance is made; otherwise the test fails here and
    // cleanup() skips the deletion.
    QVERIFY(instance && m_deleteInstance);
    m_plugin = instance();
    QVERIFY(m_plugin);
}

void tst_ChannelPluginExports::cleanup()
{
    // Null when init() failed before resolving, so nothing is deleted.
    if (m_deleteInstance)
        m_deleteInstance(m_plugin);
    m_plugin = nullptr;
}

void tst_ChannelPluginExports::exportsAreFoundByName()
{
    auto apiVersion = reinterpret_cast<ChannelPluginExports::ApiVersionFunction>(
        m_library.resolve(ChannelPluginExports::ApiVersionName));
    auto initDebug = reinterpret_cast<ChannelPluginExports::InitDebugFunction>(
        m_library.resolve(ChannelPluginExports::InitDebugName));
    QVERIFY(apiVersion && initDebug);
    QCOMPARE(apiVersion(), 16);
    initDebug(Global::debugContext());
    QCOMPARE(m_plugin->type(), 1);
    QCOMPARE(m_plugin->name(), QStringLiteral("Тестовый канал"));
    // Deleting null must return without crashing; the real instance is still deleted in cleanup().
    m_deleteInstance(nullptr);
}

void tst_ChannelPluginExports::serverSignalsReachTheHost()
{
    std::unique_ptr<CChannelServer> server(m_plugin->createServer());
    QSignalSpy connected(server.get(), &CChannelServer::connected);
    QSignalSpy notConnected(server.get(), &CChannelServer::notConnected);
    // start() emits connected synchronously, so the spy already holds one call before the event
    // loop runs.
    server->start();
    // Queued, so the slot runs only once wait() spins the event loop, as a host's cross-thread
    // call would.
    QMetaObject::invokeMethod(server.get(), "connectToAbonent", Qt::QueuedConnection,
                              Q_ARG(QString, QStringLiteral("Другой")), Q_ARG(QByteArray, QByteArray()));
    QVERIFY(notConnected.wait(5000));
    QCOMPARE(connected.count(), 1);
    QCOMPARE(connected.at(0).at(0).toString(), QStringLiteral("Абонент"));
    QCOMPARE(notConnected.at(0).at(0).toString(), QStringLiteral("Другой"));
}

void tst_ChannelPluginExports::defaultReconnectSteps_data()
{
    QTest::addColumn<bool>("increase");
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");
    // The defaults step by 30 seconds within [30, 3600]: 0 rises to 30, 3590 is capped at 3600,
    // 100 falls to 70, and 40 or 0 is raised back to 30.
    QTest::newRow("increase from zero") << true << 0 << 30;
    QTest::newRow("increase stops at an hour") << true << 3590 << 3600;
    QTest::newRow("increase of an hour") << true << 3600 << 3600;
    QTest::newRow("decrease by a step") << false << 100 << 70;
    QTest::newRow("decrease stops at half a minute") << false << 40 << 30;
    QTest::newRow("decrease of zero") << false << 0 << 30;
}

// The test plug-in overrides neither timeout method, so these rows check the base interface's
// defaults.
void tst_ChannelPluginExports::defaultReconnectSteps()
{
    QFETCH(bool, increase);
    QFETCH(int, before);
    QFETCH(int, after);
    int seconds = before;
    if (increase)
        m_plugin->increaseReconnectTimeout(seconds);
    else
        m_plugin->decreaseReconnectTimeout(seconds);
    QCOMPARE(seconds, after);
}

QTEST_GUILESS_MAIN(tst_ChannelPluginExports)
#include "tst_channelpluginexports.moc"
