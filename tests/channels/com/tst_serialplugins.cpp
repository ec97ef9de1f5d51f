// linkSerial and linkLeased as the host sees them: the four exports of each built
// library, and the randomised retry delays both plug-in objects give.
#include "ccomplugin.h"
#include "channelpluginexports.h"
#include "ctestinstallation.h"
#include "globaldebug.h"

#include <QLibrary>
#include <QtTest>

class tst_SerialPlugins : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void librariesExportTheChannelPluginApi_data();
    void librariesExportTheChannelPluginApi();
    void reconnectTimeouts_data();
    void reconnectTimeouts();

private:
    CTestInstallation m_installation;
};

void tst_SerialPlugins::initTestCase()
{
    QVERIFY(m_installation.isValid());
}

void tst_SerialPlugins::librariesExportTheChannelPluginApi_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("name");
    // Each row pairs a built library's path with the type number and display name that its plug-in
    // object must report.
    QTest::newRow("linkSerial") << QStringLiteral(LINKSERIAL_PATH) << 2 << QStringLiteral("Коммутируемый канал");
    QTest::newRow("linkLeased") << QStringLiteral(LINKLEASED_PATH) << 3 << QStringLiteral("Выделенный канал");
}

void tst_SerialPlugins::librariesExportTheChannelPluginApi()
{
    QFETCH(QString, path);
    QFETCH(int, type);
    QFETCH(QString, name);
    QLibrary library(path);
    // A load failure prints the loader's own error text, so a missing or unresolvable library
    // shows why it failed.
    QVERIFY2(library.load(), qPrintable(library.errorString()));
    using namespace ChannelPluginExports;
    auto apiVersion = reinterpret_cast<ApiVersionFunction>(library.resolve(ApiVersionName));
    auto instance = reinterpret_cast<InstanceFunction>(library.resolve(InstanceName));
    auto deleteInstance = reinterpret_cast<DeleteInstanceFunction>(library.resolve(DeleteInstanceName));
    auto initDebug = reinterpret_cast<InitDebugFunction>(library.resolve(InitDebugName));
    // All four exports must resolve before any is called, because a null function pointer would
    // crash the test on its call.
    QVERIFY(apiVersion && instance && deleteInstance && initDebug);
    // The library must report exactly API version 16.
    QCOMPARE(apiVersion(), 16);
    // The library is given the test's debug context before it creates its plug-in object.
    initDebug(Global::debugContext());
    CChannelPlugin* plugin = instance();
    QVERIFY(plugin);
    QCOMPARE(plugin->type(), type);
    QCOMPARE(plugin->name(), name);
    deleteInstance(plugin);
    // Deleting a null instance must be accepted without a crash.
    deleteInstance(nullptr);
    // Unloading must succeed once the only instance has been deleted.
    QVERIFY(library.unload());
}

void tst_SerialPlugins::reconnectTimeouts_data()
{
    QTest::addColumn<bool>("increase");
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("low");
    QTest::addColumn<int>("high");
    // Increasing from below 30 gives 30..177, from 30 to 900 gives before..2*before-1 (30 gives
    // 30..59, 900 gives 900..1799), and above 900 falls back to 420..899. Decreasing gives 0 to
    // 3..49, 100 to 51..90, 900 to 531..890 and 1000 to 600..899.
    QTest::newRow("increase 0") << true << 0 << 30 << 177;
    QTest::newRow("increase 29") << true << 29 << 30 << 177;
    QTest::newRow("increase 30") << true << 30 << 30 << 59;
    QTest::newRow("increase 900") << true << 900 << 900 << 1799;
    QTest::newRow("increase 901") << true << 901 << 420 << 899;
    QTest::newRow("decrease 0") << false << 0 << 3 << 49;
    QTest::newRow("decrease 100") << false << 100 << 51 << 90;
    QTest::newRow("decrease 900") << false << 900 << 531 << 890;
    QTest::newRow("decrease 1000") << false << 1000 << 600 << 899;
}

// Random draws: many tries must stay inside the range and reach near both ends.
void tst_SerialPlugins::reconnectTimeouts()
{
    QFETCH(bool, increase);
    QFETCH(int, before);
    QFETCH(int, low);
    QFETCH(int, high);
    CComPlugin plugin;
    // The two extremes start at the opposite ends, so the first draw replaces both.
    int seenLow = high;
    int seenHigh = low;
    for (int i = 0; i < 20000; ++i) {
        // Both methods change the value they are given, so each try starts again from the row's
        // value.
        int seconds = before;
        if (increase)
            plugin.increaseReconnectTimeout(seconds);
        else
            plugin.decreaseReconnectTimeout(seconds);
        QVERIFY2(seconds >= low && seconds <= high, qPrintable(QString::number(seconds)));
        seenLow = qMin(seenLow, seconds);
        seenHigh = qMax(seenHigh, seconds);
    }
    // Each end must be reached within a tenth of the range's width. For 30..177 the width is 147
    // and a tenth is 14, so some draw must be 44 or less and some must be 163 or more.
    QVERIFY(seenLow <= low + (high - low) / 10);
    QVERIFY(seenHigh >= high - (high - low) / 10);
}

QTEST_GUILESS_MAIN(tst_SerialPlugins)
#include "tst_serialplugins.moc"
