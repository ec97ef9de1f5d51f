// linkNet as the host sees it: the four exports of the built library, and the
// retry delays its plug-in object gives after failed and successful calls.
#include "channelpluginexports.h"
#include "cipplugin.h"
#include "ctestinstallation.h"
#include "globaldebug.h"

#include <QLibrary>
#include <QtTest>

// Loads the built library by its path to resolve its four exports and drive one plug-in instance
// through them, and calls the reconnect-delay methods of a directly built CIpPlugin with tabled
// values. initTestCase stores an out-of-range maximum delay before every test, so each CIpPlugin
// starts from that value.
class TestIpPlugin : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void libraryExportsTheChannelPluginApi();
    void increaseReconnectTimeout_data();
    void increaseReconnectTimeout();
    void decreaseReconnectTimeout_data();
    void decreaseReconnectTimeout();

private:
    CTestInstallation m_installation;
};

void TestIpPlugin::initTestCase()
{
    QVERIFY(m_installation.isValid());
    // Out of range: replaced by the default cap of 120 s at the first use.
    m_installation.writeSetting(QStringLiteral("Details/linkNetMaxReconnectTimeout"), 4000);
}

void TestIpPlugin::libraryExportsTheChannelPluginApi()
{
    // The library is loaded the way the host would load it, not linked into this test.
    QLibrary library(QStringLiteral(LINKNET_PATH));
    QVERIFY2(library.load(), qPrintable(library.errorString()));
    using namespace ChannelPluginExports;
    auto apiVersion = reinterpret_cast<ApiVersionFunction>(library.resolve(ApiVersionName));
    auto instance = reinterpret_cast<InstanceFunction>(library.resolve(InstanceName));
    auto deleteInstance = reinterpret_cast<DeleteInstanceFunction>(library.resolve(DeleteInstanceName));
    auto initDebug = reinterpret_cast<InitDebugFunction>(library.resolve(InitDebugName));
    QVERIFY(apiVersion && instance && deleteInstance && initDebug);

    QCOMPARE(apiVersion(), 16);
    // The debug context is handed over before any instance is created.
    initDebug(Global::debugContext());
    CChannelPlugin* plugin = instance();
    QVERIFY(plugin);
    QCOMPARE(plugin->type(), 1);
    QCOMPARE(plugin->name(), QStringLiteral("IP-канал"));
    deleteInstance(plugin);
    // deleteInstance accepts nullptr.
    deleteInstance(nullptr);
    QVERIFY(library.unload());
}

void TestIpPlugin::increaseReconnectTimeout_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");

    // Per the rows: values below 30 grow by 10, values from 30 grow by 30, and every result is
    // capped at 120.
    QTest::newRow("from nothing") << 0 << 10;
    QTest::newRow("20 by 10") << 20 << 30;
    QTest::newRow("30 by 30") << 30 << 60;
    QTest::newRow("60 by 30") << 60 << 90;
    QTest::newRow("90 to the cap") << 90 << 120;
    QTest::newRow("at the cap") << 120 << 120;
    QTest::newRow("450 capped") << 450 << 120;
    QTest::newRow("900 capped") << 900 << 120;
}

void TestIpPlugin::increaseReconnectTimeout()
{
    QFETCH(int, before);
    QFETCH(int, after);

    CIpPlugin plugin;
    int seconds = before;
    plugin.increaseReconnectTimeout(seconds);
    QCOMPARE(seconds, after);
    // The out-of-range setting itself is rewritten as 120.
    QCOMPARE(m_installation.readSetting(QStringLiteral("Details/linkNetMaxReconnectTimeout")).toInt(), 120);
}

void TestIpPlugin::decreaseReconnectTimeout_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");

    // Per the rows: the step is 10 up to 30, 30 up to 150, 150 up to 600 and 300 above that, and
    // any result under 10 becomes 10.
    QTest::newRow("15 raised to the floor") << 15 << 10;
    QTest::newRow("30 by 10") << 30 << 20;
    QTest::newRow("31 by 30") << 31 << 10;
    QTest::newRow("150 by 30") << 150 << 120;
    QTest::newRow("151 by 150 to the floor") << 151 << 10;
    QTest::newRow("600 by 150") << 600 << 450;
    QTest::newRow("601 by 300") << 601 << 301;
    QTest::newRow("700 by 300") << 700 << 400;
}

void TestIpPlugin::decreaseReconnectTimeout()
{
    QFETCH(int, before);
    QFETCH(int, after);

    CIpPlugin plugin;
    int seconds = before;
    plugin.decreaseReconnectTimeout(seconds);
    QCOMPARE(seconds, after);
}

QTEST_GUILESS_MAIN(TestIpPlugin)
#include "tst_ipplugin.moc"
