// panelNet as the client program uses it: the library's exports, "channelIp.conf" and the
// abonent blob byte for byte, the TCP port in the device registry, the abonent form's
// checks, and the console ping that must never hand a stored address to a shell.
#include "abonentipsettings.h"
#include "cchannelabonentsettingswidget.h"
#include "cchannelsettingsplugin.h"
#include "cchannelsettingswidget.h"
#include "channelipsettings.h"
#include "cmodalanswerer.h"
#include "cpanelhost.h"
#include "paneltree.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkInterface>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QtTest>

// Test class for the IP channel panel. initTestCase loads the library once through CPanelHost, and
// every test reuses the same m_plugin. init gives each test a fresh settings tree, an empty device
// registry and the original PATH.
class TestPanelNet : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void pluginExportsItsApiAndNamesItsTypeAndFile();
    void defaultsSaveTheGoldenBytes();
    void editedFileReadsBackInTheChannelsLoader();
    void loadTable_data();
    void loadTable();
    void loadAnnouncesEachChangedControl();
    void portInTheRegistry();
    void extendedFields();
    void abonentBlob();
    void abonentOffersTheChannelsPort();
    void canApply_data();
    void canApply();
    void isSameAbonent();
    void pingStartsTheTerminalWithArguments();
    void pingWithoutTerminalSaysSo();
    void ownAddresses();
    void ownAddressesOfAKnownMachine_data();
    void ownAddressesOfAKnownMachine();
    void spinBoxesOfferWhatTheRecordsAccept_data();
    void spinBoxesOfferWhatTheRecordsAccept();

private:
    // Each call builds a new channel form owned by the caller, so a form tested after another one
    // reads the settings tree afresh instead of keeping the first form's state.
    std::unique_ptr<CChannelSettingsWidget> channelWidget() { return m_host->channelWidget(m_plugin); }
    std::unique_ptr<CChannelAbonentSettingsWidget> abonentWidget()
    {
        // The plugin returns a raw pointer. Wrapping it means each abonent form is deleted when
        // the test's scope ends.
        return std::unique_ptr<CChannelAbonentSettingsWidget>(m_plugin->createAbonentSettingsWidget());
    }

    // Owns the loaded panel library; m_plugin points into it and is only valid while m_host lives.
    std::unique_ptr<CPanelHost> m_host;
    CChannelSettingsPlugin* m_plugin = nullptr;
    // PATH as it was at start. The ping tests rewrite PATH, and init puts this value back before
    // every test.
    QByteArray m_path;
};

namespace {

QByteArray hex(const char* text)
{
    // Lets golden bytes be written in groups with spaces, because fromHex skips characters that
    // are not hex digits.
    return QByteArray::fromHex(text);
}

// Builds an abonent record the way the form reads one. Passing a version other than 2 gives the
// mismatch error the tests expect.
QByteArray ipBlob(const QString& address, qint32 port, qint32 version = 2)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << version << address << port;
    return bytes;
}

} // namespace

void TestPanelNet::initTestCase()
{
    // Clearing the tree before the load keeps the library from reading a file left by an earlier
    // run.
    PanelTree::reset();
    m_host.reset(new CPanelHost);
    m_plugin = m_host->loadPanel(QStringLiteral(PANEL_NET));
    // Every test uses m_plugin, so a failed load stops the whole run here and prints the host's
    // reason.
    QVERIFY2(m_plugin, qPrintable(m_host->errorString));
    m_path = qgetenv("PATH");
}

void TestPanelNet::init()
{
    // Tests write channelIp.conf and registry entries. Without this reset, one test's file or port
    // would leak into the next.
    PanelTree::reset();
    m_host->registry.clear();
    qputenv("PATH", m_path);
}

void TestPanelNet::cleanupTestCase()
{
    // Releases the host and with it the plugin; m_plugin must not be used after this.
    m_host.reset();
}

void TestPanelNet::pluginExportsItsApiAndNamesItsTypeAndFile()
{
    // A second handle on the same library file, used to reach the plain exported functions that
    // the host calls.
    QLibrary library(QStringLiteral(PANEL_NET));
    QVERIFY(library.load());
    auto apiVersion = reinterpret_cast<int (*)()>(library.resolve("apiVersion"));
    QVERIFY(apiVersion);
    QCOMPARE(apiVersion(), 5);
    // deleteInstance must accept a null pointer without doing anything.
    reinterpret_cast<void (*)(CChannelSettingsPlugin*)>(library.resolve("deleteInstance"))(nullptr);

    // Type 1 is also the channel type under which this panel registers its TCP port, as loadTable
    // and portInTheRegistry check.
    QCOMPARE(m_plugin->type(), 1);
    QCOMPARE(m_plugin->name(), QStringLiteral("IP-канал"));
    QVERIFY(m_plugin->canPing());
    QCOMPARE(channelWidget()->settingsFiles(), QStringList { QStringLiteral("channelIp.conf") });
}

void TestPanelNet::defaultsSaveTheGoldenBytes()
{
    // With no file in the tree, saving writes the defaults. An empty string from saveData means
    // success, and path and data are filled in.
    auto widget = channelWidget();
    QString path;
    QByteArray data;
    QCOMPARE(widget->saveData(&path, &data), QString());
    QCOMPARE(path, PanelTree::settingsPath(QStringLiteral("channelIp.conf")));
    // Field order is version 2, the online-check byte, maximum connections, port 0x4651 = 18001,
    // and block size. editedFileReadsBackInTheChannelsLoader confirms this order by decoding it.
    QCOMPARE(data, hex("00000002 01 0000000A 00004651 00000100"));
}

void TestPanelNet::editedFileReadsBackInTheChannelsLoader()
{
    auto widget = channelWidget();
    // The test changes one value per control, so the saved bytes show each field's position.
    widget->findChild<QCheckBox*>(QStringLiteral("chbxCheckOnline"))->setChecked(false);
    widget->findChild<QSpinBox*>(QStringLiteral("sbxMaxChannels"))->setValue(3);
    widget->findChild<QSpinBox*>(QStringLiteral("sbxPort"))->setValue(20000);
    widget->findChild<QSpinBox*>(QStringLiteral("sbxBlockSize"))->setValue(64);
    QCOMPARE(m_host->save(*widget), QString());
    const QByteArray file = PanelTree::read(QStringLiteral("channelIp.conf"));
    // 00 is the unchecked box, 3 the connections, 0x4E20 = 20000 the port and 0x40 = 64 the block
    // size, in the same positions as the defaults.
    QCOMPARE(file, hex("00000002 00 00000003 00004E20 00000040"));

    // ChannelIpSettings is the record that channels load with. The panel's bytes must decode there
    // to the same values.
    ChannelIpSettings read;
    QCOMPARE(read.fromByteArray(file), QString());
    QCOMPARE(read.checkOnline, false);
    QCOMPARE(read.maxChannels, 3);
    QCOMPARE(read.port, 20000);
    QCOMPARE(read.blockSizeKb, 64);

    // A fresh form proves that loadData reads the file back rather than reusing the first form's
    // controls.
    auto second = channelWidget();
    QCOMPARE(second->loadData(), QString());
    QCOMPARE(second->findChild<QSpinBox*>(QStringLiteral("sbxPort"))->value(), 20000);
    QCOMPARE(second->findChild<QCheckBox*>(QStringLiteral("chbxCheckOnline"))->isChecked(), false);
}

void TestPanelNet::loadTable_data()
{
    // A file of "dir" means a folder is made at the file's path, so opening it for reading fails.
    QTest::addColumn<QByteArray>("file"); // empty: no file; "dir": a folder in its place
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("port");

    // A missing file is no error; the form keeps its default port 18001.
    QTest::newRow("no file") << QByteArray() << QString() << 18001;
    // Messages are matched by prefix in loadTable, so text after this wording, such as a path, is
    // not checked.
    QTest::newRow("unreadable") << QByteArray("dir") << QStringLiteral("Не удалось открыть для чтения файл") << 18001;
    QTest::newRow("version 3") << hex("00000003 01 0000000A 00004651 00000100")
                               << QStringLiteral("Версия настроек 3 не совпадает с текущей 2") << 18001;
    // The record ends after the online-check byte, so reading the integers runs past the end.
    QTest::newRow("cut short") << hex("00000002 01") << QStringLiteral("Данные повреждены") << 18001;
    QTest::newRow("port 20001") << hex("00000002 01 0000000A 00004E21 00000100") << QString() << 20001;
}

void TestPanelNet::loadTable()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, error);
    QFETCH(int, port);
    if (file == "dir")
        QDir().mkpath(PanelTree::settingsPath(QStringLiteral("channelIp.conf")));
    else if (!file.isEmpty())
        PanelTree::write(QStringLiteral("channelIp.conf"), file);
    // A type-1 entry on another port, which the load must remove whatever the outcome.
    m_host->registry.add(1, QStringLiteral("TCP 17000"));

    auto widget = channelWidget();
    const QString result = widget->loadData();
    // An empty expected error requires an empty result; otherwise the result only has to start
    // with the expected text.
    QVERIFY2(error.isEmpty() ? result.isEmpty() : result.startsWith(error), qPrintable(result));
    QCOMPARE(widget->findChild<QSpinBox*>(QStringLiteral("sbxPort"))->value(), port);
    // Type 1 is dropped before anything is read; only a file that reads registers its port.
    const QList<int> expected = error.isEmpty() && !file.isEmpty() ? QList<int> { 1 } : QList<int>();
    QCOMPARE(m_host->registry.channelsUsing(QStringLiteral("TCP %1").arg(port)), expected);
    QVERIFY(m_host->registry.channelsUsing(QStringLiteral("TCP 17000")).isEmpty());
}

// The file differs from the defaults in all four controls, so the first load emits dataChanged
// once per control. A second load of the same values changes nothing, and the count stays at 4.
void TestPanelNet::loadAnnouncesEachChangedControl()
{
    PanelTree::write(QStringLiteral("channelIp.conf"), hex("00000002 00 00000003 00004E20 00000040"));
    auto widget = channelWidget();
    QSignalSpy changed(widget.get(), SIGNAL(dataChanged()));
    QCOMPARE(widget->loadData(), QString());
    QCOMPARE(changed.count(), 4);
    QCOMPARE(widget->loadData(), QString());
    QCOMPARE(changed.count(), 4);
}

void TestPanelNet::portInTheRegistry()
{
    // Loading registers the port read from the file (0x4651 = 18001) under type 1.
    PanelTree::write(QStringLiteral("channelIp.conf"), hex("00000002 01 0000000A 00004651 00000100"));
    auto widget = channelWidget();
    QCOMPARE(widget->loadData(), QString());
    QCOMPARE(m_host->registry.entries().size(), 1);
    QCOMPARE(m_host->registry.channelsUsing(QStringLiteral("TCP 18001")), QList<int> { 1 });

    widget->findChild<QSpinBox*>(QStringLiteral("sbxPort"))->setValue(20000);
    // Saving moves the single type-1 entry to the new port instead of adding a second one.
    QCOMPARE(m_host->save(*widget), QString());
    QCOMPARE(m_host->registry.entries().size(), 1);
    QCOMPARE(m_host->registry.channelsUsing(QStringLiteral("TCP 20000")), QList<int> { 1 });

    // Another channel type holding the port refuses the save and leaves everything.
    m_host->registry.add(2, QStringLiteral("TCP 20001"));
    widget->findChild<QSpinBox*>(QStringLiteral("sbxPort"))->setValue(20001);
    QString path = QStringLiteral("untouched");
    QByteArray data("untouched");
    QCOMPARE(widget->saveData(&path, &data), QStringLiteral("Указанный TCP порт уже используется в другом канале"));
    QCOMPARE(path, QStringLiteral("untouched"));
    QCOMPARE(data, QByteArray("untouched"));
    // After the refused save, the registry still holds this panel's previous port.
    QCOMPARE(m_host->registry.channelsUsing(QStringLiteral("TCP 20000")), QList<int> { 1 });
}

void TestPanelNet::extendedFields()
{
    auto widget = channelWidget();
    // isVisibleTo is measured against the form itself, so the check works while the form is never
    // shown on screen.
    auto visible = [&](const char* name) { return widget->findChild<QWidget*>(QLatin1String(name))->isVisibleTo(widget.get()); };
    widget->setDisplayExtendedSettings(false);
    for (const char* name : { "chbxCheckOnline", "label_3", "sbxMaxChannels", "pbnSelfIp" })
        QVERIFY2(visible(name), name);
    for (const char* name : { "lPort", "sbxPort", "lBlockSize", "sbxBlockSize" })
        QVERIFY2(!visible(name), name);
    widget->setDisplayExtendedSettings(true);
    for (const char* name : { "lPort", "sbxPort", "lBlockSize", "sbxBlockSize" })
        QVERIFY2(visible(name), name);

    auto abonent = abonentWidget();
    abonent->setDisplayExtendedSettings(false);
    QVERIFY(abonent->findChild<QWidget*>(QStringLiteral("leIPAdress"))->isVisibleTo(abonent.get()));
    QVERIFY(!abonent->findChild<QWidget*>(QStringLiteral("sbxPort"))->isVisibleTo(abonent.get()));
}

void TestPanelNet::abonentBlob()
{
    // 0x4651 is port 18001, the same default that the channel form starts with.
    auto widget = abonentWidget();
    // An untouched line edit holds an empty, not a null, text.
    QCOMPARE(widget->saveData(), hex("00000002 00000000 00004651"));
    QCOMPARE(widget->loadData(ipBlob(QStringLiteral("10.0.0.5"), 18001)), QString());
    QCOMPARE(widget->saveData(),
             hex("00000002 00000010 0031 0030 002E 0030 002E 0030 002E 0035 00004651"));
    // The summary line names only the address, not the port.
    QCOMPARE(widget->prettySettings(), QStringLiteral("IP-адрес: 10.0.0.5"));

    QCOMPARE(widget->loadData(ipBlob(QStringLiteral("10.9.9.9"), 20000, 3)),
             QStringLiteral("Версия настроек 3 не совпадает с текущей 2"));
    // Reading an integer from an empty stream yields 0, which the version check then reports as
    // version 0.
    QCOMPARE(widget->loadData(QByteArray()), QStringLiteral("Версия настроек 0 не совпадает с текущей 2"));
    // Neither failed load replaced the address loaded before.
    QCOMPARE(widget->prettySettings(), QStringLiteral("IP-адрес: 10.0.0.5"));
}

void TestPanelNet::abonentOffersTheChannelsPort()
{
    // Each call builds a new abonent form, which takes its default port from channelIp.conf as it
    // stands at that moment.
    auto port = [&] { return abonentWidget()->findChild<QSpinBox*>(QStringLiteral("sbxPort"))->value(); };
    QCOMPARE(port(), 18001);
    // The modification times lie in the past, with the second write later than the first, so each
    // write is newer than the file read before it.
    PanelTree::write(QStringLiteral("channelIp.conf"), hex("00000002 01 0000000A 00004E21 00000100"),
                     QDateTime::currentDateTime().addSecs(-60));
    QCOMPARE(port(), 20001);
    // A damaged file keeps the port read before.
    PanelTree::write(QStringLiteral("channelIp.conf"), hex("00000002 01 00"), QDateTime::currentDateTime().addSecs(-30));
    QCOMPARE(port(), 20001);
}

void TestPanelNet::canApply_data()
{
    // Rules shown by the rows: four parts, none above 255, first part not 0, last part neither 0
    // nor 255. An address made only of dots counts as missing.
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("error");
    const QString invalid = QStringLiteral("Указанный IP адрес не является верным");
    QTest::newRow("10.0.0.1") << QStringLiteral("10.0.0.1") << QString();
    QTest::newRow("first part 0") << QStringLiteral("0.1.2.3") << invalid;
    QTest::newRow("last part 0") << QStringLiteral("10.1.2.0") << invalid;
    QTest::newRow("three parts") << QStringLiteral("10.1.2") << invalid;
    // What the address edit refuses to type, loaded from a record.
    QTest::newRow("part above 255") << QStringLiteral("10.999.1.1") << invalid;
    QTest::newRow("255 last") << QStringLiteral("10.1.1.255") << invalid;
    QTest::newRow("dots only") << QStringLiteral("...") << QStringLiteral("Укажите IP адрес");
    QTest::newRow("empty") << QString() << QStringLiteral("Укажите IP адрес");
}

void TestPanelNet::canApply()
{
    QFETCH(QString, address);
    QFETCH(QString, error);
    auto widget = abonentWidget();
    widget->findChild<QLineEdit*>(QStringLiteral("leIPAdress"))->setText(address);
    QCOMPARE(widget->canApply(), error);
}

void TestPanelNet::isSameAbonent()
{
    const QByteArray first = ipBlob(QStringLiteral("10.0.0.5"), 18001);
    QVERIFY(m_plugin->isSameAbonent(first, ipBlob(QStringLiteral("10.0.0.5"), 18001)));
    QVERIFY(!m_plugin->isSameAbonent(first, ipBlob(QStringLiteral("10.0.0.6"), 18001)));
    QVERIFY(!m_plugin->isSameAbonent(first, ipBlob(QStringLiteral("10.0.0.50"), 18001)));
    QVERIFY(!m_plugin->isSameAbonent(first, ipBlob(QStringLiteral("10.0.0.5"), 18002)));
}

void TestPanelNet::pingStartsTheTerminalWithArguments()
{
    // A terminal that records its arguments, one call per line.
    // In the test's own tree: a temporary folder may sit on a file system that runs nothing.
    const QDir fakeBin(PanelTree::root() + QStringLiteral("/fakebin"));
    // The fake terminal goes under the test's own tree, for the reason the comment above gives.
    QVERIFY(fakeBin.mkpath(QStringLiteral(".")));
    const QString calls = fakeBin.filePath(QStringLiteral("calls"));
    // Removes a calls file left by an earlier run, so only this run's lines are counted.
    QFile::remove(calls);
    const QString terminal = fakeBin.filePath(QStringLiteral("x-terminal-emulator"));
    QFile script(terminal);
    QVERIFY(script.open(QIODevice::WriteOnly));
    // "$*" joins the arguments with spaces, so each start of the terminal appends exactly one
    // line.
    script.write(QStringLiteral("#!/bin/sh\necho \"$*\" >> '%1'\n").arg(calls).toUtf8());
    script.close();
    // The script needs the owner's execute bit to be found and run through PATH.
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The fake folder comes first, so it shadows any real terminal installed on the machine.
    qputenv("PATH", fakeBin.path().toUtf8() + ':' + m_path);

    // These addresses carry shell metacharacters, a leading dash that could pass for a ping
    // option, a space, or nothing at all. None of them may start the terminal.
    const QStringList refused = { QStringLiteral("1.2.3.4 & touch pwned"), QStringLiteral("-c1"),
                                  QStringLiteral("a;b"), QStringLiteral("$(id)"), QStringLiteral("host name"),
                                  QStringLiteral("-host.example"), QString() };
    for (const QString& address : refused)
        m_plugin->ping(ipBlob(address, 18001));
    // A record of the wrong version is also refused and starts nothing.
    m_plugin->ping(ipBlob(QStringLiteral("10.0.0.5"), 18001, 3));
    auto recorded = [&] { return QString::fromUtf8(PanelTree::readFile(calls)); };
    m_plugin->ping(ipBlob(QStringLiteral("10.0.0.5"), 18001));
    // The terminal runs on its own, so the test waits for each line before the next ping. This
    // keeps the file's order equal to the call order.
    QTRY_VERIFY_WITH_TIMEOUT(recorded().count(QLatin1Char('\n')) == 1, 5000);
    m_plugin->ping(ipBlob(QStringLiteral("relay-2.example"), 18001));
    QTRY_VERIFY_WITH_TIMEOUT(recorded().count(QLatin1Char('\n')) == 2, 5000);
    // Zero-padded octets are decimal, as typed: not the octal 8.0.0.5.
    m_plugin->ping(ipBlob(QStringLiteral("010.000.000.005"), 18001));
    QTRY_VERIFY_WITH_TIMEOUT(recorded().count(QLatin1Char('\n')) == 3, 5000);
    // A short pause lets a late call from a refused address appear before the final comparison.
    QTest::qWait(200);
    // "--" ends ping's options, so an accepted host name is always passed as an operand.
    QCOMPARE(recorded(), QStringLiteral("-e ping -- 10.0.0.5\n-e ping -- relay-2.example\n-e ping -- 10.0.0.5\n"));
}

void TestPanelNet::pingWithoutTerminalSaysSo()
{
    // PATH points at a folder that does not exist, so no x-terminal-emulator can be found.
    qputenv("PATH", (PanelTree::root() + QStringLiteral("/nothing")).toUtf8());
    CModalAnswerer answerer;
    m_plugin->ping(ipBlob(QStringLiteral("10.0.0.5"), 18001));
    // CModalAnswerer records each message box instead of waiting for a user; exactly one box must
    // explain the failure.
    QCOMPARE(answerer.boxes.size(), 1);
    QVERIFY2(answerer.boxes.first().text.contains(QStringLiteral("x-terminal-emulator")),
             qPrintable(answerer.boxes.first().text));
}

// The button lists this machine's IPv4 addresses except loopback, each on its own line indented
// seven spaces. When there are none, it shows a single sentence instead.
void TestPanelNet::ownAddresses()
{
    auto widget = channelWidget();
    CModalAnswerer answerer;
    widget->findChild<QPushButton*>(QStringLiteral("pbnSelfIp"))->click();
    QCOMPARE(answerer.boxes.size(), 1);
    const CModalAnswerer::Box box = answerer.boxes.first();
    QCOMPARE(box.title, QStringLiteral("IP адреса"));
    QCOMPARE(box.captions, QStringList { QStringLiteral("Ок") });
    // Run again inside a network namespace laid out by ownAddressesOfAKnownMachine.
    const QByteArray expected = qgetenv("ORMIX_EXPECTED_OWN_ADDRESSES");
    // Set only when ownAddressesOfAKnownMachine reruns this test inside a namespace whose
    // addresses are known, so the whole text can be compared.
    if (!expected.isEmpty())
        QCOMPARE(box.text, QString::fromUtf8(expected));
    bool any = false;
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        if (address.protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        // Each non-loopback IPv4 address must appear, and no loopback address may appear.
        QCOMPARE(box.text.contains(QStringLiteral("       %1\n").arg(address.toString())), !address.isLoopback());
        any = any || !address.isLoopback();
    }
    QCOMPARE(box.text.startsWith(QStringLiteral("Ваши IP адреса:\n")), any);
    if (!any)
        QCOMPARE(box.text, QStringLiteral("Не удалось найти ни один внешний сетевой интерфейс"));
}

void TestPanelNet::ownAddressesOfAKnownMachine_data()
{
    // Bridges need no hardware, so the namespace can hold adapters with fixed addresses.
    QTest::addColumn<QString>("setUp"); // shell commands inside a network namespace of its own
    QTest::addColumn<QString>("text");
    QTest::newRow("loopback only") << QStringLiteral("ip link set lo up")
                                   << QStringLiteral("Не удалось найти ни один внешний сетевой интерфейс");
    QTest::newRow("two adapters")
        << QStringLiteral("ip link set lo up && ip link add first type bridge && ip addr add 10.1.0.5/24 dev first"
                          " && ip link add second type bridge && ip addr add 192.168.7.9/24 dev second"
                          " && ip link set first up && ip link set second up")
        << QStringLiteral("Ваши IP адреса:\n\nfirst:\n       10.1.0.5\n\nsecond:\n       192.168.7.9\n");
}

void TestPanelNet::ownAddressesOfAKnownMachine()
{
    QFETCH(QString, setUp);
    QFETCH(QString, text);
    // Checks first that a private network namespace can be made at all. Without root or unshare,
    // the test is skipped instead of failing.
    if (QProcess::execute(QStringLiteral("unshare"), { QStringLiteral("-n"), QStringLiteral("true") }) != 0)
        QSKIP("no network namespace of our own here (needs root and unshare)");
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ORMIX_EXPECTED_OWN_ADDRESSES"), text);
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    // sh -c takes the test binary as "$0". After the set-up commands, exec replaces the shell with
    // this binary running only ownAddresses, so its exit code becomes the process's code.
    process.start(QStringLiteral("unshare"), { QStringLiteral("-n"), QStringLiteral("sh"), QStringLiteral("-c"),
                                              setUp + QStringLiteral(" && exec \"$0\" ownAddresses"),
                                              QCoreApplication::applicationFilePath() });
    // Set-up plus a full test start can take a while, so 30 seconds are allowed before failing.
    QVERIFY(process.waitForFinished(30000));
    const QString output = QString::fromUtf8(process.readAll());
    // Exit code 0 alone is not enough; the PASS line proves that ownAddresses really ran inside
    // the namespace.
    QVERIFY2(process.exitCode() == 0 && output.contains(QStringLiteral("PASS   : TestPanelNet::ownAddresses()")),
             qPrintable(output));
}

// The console client checks with the records alone: each spin box must end where the
// record's check does.
void TestPanelNet::spinBoxesOfferWhatTheRecordsAccept_data()
{
    QTest::addColumn<bool>("abonent");
    QTest::addColumn<QString>("box");
    QTest::newRow("connections") << false << QStringLiteral("sbxMaxChannels");
    QTest::newRow("listening port") << false << QStringLiteral("sbxPort");
    QTest::newRow("block size") << false << QStringLiteral("sbxBlockSize");
    QTest::newRow("abonent's port") << true << QStringLiteral("sbxPort");
}

void TestPanelNet::spinBoxesOfferWhatTheRecordsAccept()
{
    QFETCH(bool, abonent);
    QFETCH(QString, box);
    // release hands each form to a QWidget owner. QWidget's virtual destructor deletes the derived
    // form correctly.
    const std::unique_ptr<QWidget> widget(abonent ? static_cast<QWidget*>(abonentWidget().release())
                                                  : static_cast<QWidget*>(channelWidget().release()));
    const QSpinBox* spinBox = widget->findChild<QSpinBox*>(box);
    QVERIFY(spinBox);
    const auto refusal = [&](int value) {
        if (abonent) {
            AbonentIpSettings record;
            // A valid address, so only the port can make the abonent record refuse.
            record.address = QStringLiteral("10.0.0.1");
            record.port = value;
            return record.check();
        }
        ChannelIpSettings record;
        // Picks the record field matching the spin box. Any name other than the first two falls to
        // the block size.
        int* field = box == QLatin1String("sbxMaxChannels") ? &record.maxChannels
                     : box == QLatin1String("sbxPort")      ? &record.port
                                                            : &record.blockSizeKb;
        *field = value;
        return record.check(false);
    };
    // The box's bounds must be accepted, and one step past either bound refused, so the console
    // client and the form allow the same range.
    QCOMPARE(refusal(spinBox->minimum()), QString());
    QCOMPARE(refusal(spinBox->maximum()), QString());
    QVERIFY(!refusal(spinBox->minimum() - 1).isEmpty());
    QVERIFY(!refusal(spinBox->maximum() + 1).isEmpty());
}

QTEST_MAIN(TestPanelNet)
#include "tst_panelnet.moc"
