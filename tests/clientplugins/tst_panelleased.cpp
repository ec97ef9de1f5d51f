// panelLeased as the client program uses it, beside panelSerial in the same host:
// "channelDedicated.conf" byte for byte and read back by the channel's loader, one
// registry keeping a COM port out of two channels, the port list of the abonent form
// and the same-abonent rule with its setting.
#include "abonentdedicatedsettings.h"
#include "cchannelabonentsettingswidget.h"
#include "cchannelsettingsplugin.h"
#include "cchannelsettingswidget.h"
#include "channeldedicatedsettings.h"
#include "cpanelhost.h"
#include "paneltree.h"
#include "serialpanelfixture.h"

#include <QLabel>
#include <QSettings>
#include <QSpinBox>
#include <QtTest>

using namespace SerialPanelFixture;

// One host serves the whole run, so both plug-ins share its single device registry; init resets
// the tree and clears the registry before each test.
class TestPanelLeased : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void pluginNamesItsTypeAndFile();
    void fileRoundTrip();
    void loadAnnouncesChangedFields();
    void missingFileKeepsTheChannelsEntries_data();
    void missingFileKeepsTheChannelsEntries();
    void damagedFile();
    void portActiveInOneChannelOnly();
    void removalAsks();
    void extendedFields();
    void abonentOffersActivePorts();
    void isSameAbonent();
    void severalAbonentsMayShareAPort();

private:
    // Writes channelDedicated.conf with the given bytes and returns an editor that has loaded it.
    std::unique_ptr<CChannelSettingsWidget> dedicatedWidget(const QByteArray& file)
    {
        return loadedWidget(*m_host, m_plugin, QStringLiteral("channelDedicated.conf"), file);
    }
    QTableView* table(CChannelSettingsWidget* widget) { return portTable(widget); }
    // The channel types in the host's registry that claim the device: 3 is this plug-in's type
    // (checked in pluginNamesItsTypeAndFile), and 2 is the modem plug-in's type (see
    // missingFileKeepsTheChannelsEntries).
    QList<int> typesOf(const QString& device) { return m_host->registry.channelsUsing(device); }

    std::unique_ptr<CPanelHost> m_host;
    CChannelSettingsPlugin* m_plugin = nullptr;
    CChannelSettingsPlugin* m_serial = nullptr;
};

void TestPanelLeased::initTestCase()
{
    PanelTree::reset();
    m_host.reset(new CPanelHost);
    m_plugin = m_host->loadPanel(QStringLiteral(PANEL_LEASED));
    QVERIFY2(m_plugin, qPrintable(m_host->errorString));
    // The serial plug-in is loaded into the same host so that its claims meet this plug-in's
    // claims in one registry.
    m_serial = m_host->loadPanel(QStringLiteral(PANEL_SERIAL));
    QVERIFY2(m_serial, qPrintable(m_host->errorString));
}

void TestPanelLeased::init()
{
    PanelTree::reset();
    // Editors from earlier tests may have left claims behind; clearing them keeps typesOf exact.
    m_host->registry.clear();
}

void TestPanelLeased::cleanupTestCase()
{
    m_host.reset();
}

void TestPanelLeased::pluginNamesItsTypeAndFile()
{
    QCOMPARE(m_plugin->type(), 3);
    QCOMPARE(m_plugin->name(), QStringLiteral("Выделенный канал"));
    QVERIFY(!m_plugin->canPing());
    QCOMPARE(m_host->channelWidget(m_plugin)->settingsFiles(), QStringList { QStringLiteral("channelDedicated.conf") });
}

void TestPanelLeased::fileRoundTrip()
{
    // The first port is inactive, and only the active second port is claimed in the registry.
    const QList<ComPortSettings> stored = { port(QStringLiteral("/dev/ttyS0"), false), port(QStringLiteral("/dev/ttyS1")) };
    auto widget = dedicatedWidget(dedicatedFile(false, 256, stored));
    QCOMPARE(widget->findChild<QCheckBox*>(QStringLiteral("chbxKeepConnection"))->isChecked(), false);
    QCOMPARE(widget->findChild<QSpinBox*>(QStringLiteral("sbxBlockSize"))->value(), 256);
    QCOMPARE(typesOf(QStringLiteral("/dev/ttyS1")), QList<int> { 3 });

    widget->findChild<QCheckBox*>(QStringLiteral("chbxKeepConnection"))->setChecked(true);
    QString path;
    QByteArray data;
    // An empty string means the save succeeded; path and data are filled through the pointers.
    QCOMPARE(widget->saveData(&path, &data), QString());
    QCOMPARE(path, PanelTree::settingsPath(QStringLiteral("channelDedicated.conf")));
    // The saved bytes must equal the fixture's layout with keepConnection now true, byte for byte.
    QCOMPARE(data, dedicatedFile(true, 256, stored));
    ChannelDedicatedSettings read;
    // Set to false first, so that reading true proves fromByteArray set it.
    read.keepConnection = false;
    QCOMPARE(read.fromByteArray(data), QString());
    QCOMPARE(read.ports, stored);
    QCOMPARE(read.keepConnection, true);
    QCOMPARE(read.blockSize, 256);
}

void TestPanelLeased::loadAnnouncesChangedFields()
{
    PanelTree::write(QStringLiteral("channelDedicated.conf"), dedicatedFile(false, 2048, ports(1)));
    auto widget = m_host->channelWidget(m_plugin);
    QSignalSpy changed(widget.get(), SIGNAL(dataChanged()));
    QCOMPARE(widget->loadData(), QString());
    // The first load reports two changes; a second load of the same unchanged file adds none.
    QCOMPARE(changed.count(), 2);
    QCOMPARE(widget->loadData(), QString());
    QCOMPARE(changed.count(), 2);
}

void TestPanelLeased::missingFileKeepsTheChannelsEntries_data()
{
    QTest::addColumn<bool>("unreadable");
    QTest::newRow("no file") << false;
    QTest::newRow("a folder in its place") << true;
}

// A dedicated-line file that is missing or cannot be read changes nothing in the
// registry, unlike the modem channel's, whose entries go before anything is read.
void TestPanelLeased::missingFileKeepsTheChannelsEntries()
{
    QFETCH(bool, unreadable);
    auto widget = dedicatedWidget(dedicatedFile(true, 1024, { port(QStringLiteral("/dev/ttyS5")) }));
    auto com = loadedWidget(*m_host, m_serial, QStringLiteral("channelCom.conf"),
                            comFile(1024, { port(QStringLiteral("/dev/ttyS6")) }));
    QCOMPARE(typesOf(QStringLiteral("/dev/ttyS5")), QList<int> { 3 });
    QCOMPARE(typesOf(QStringLiteral("/dev/ttyS6")), QList<int> { 2 });
    for (const QString& name : { QStringLiteral("channelDedicated.conf"), QStringLiteral("channelCom.conf") }) {
        QFile::remove(PanelTree::settingsPath(name));
        // A folder put where the file was makes opening it for reading fail, instead of finding no
        // file at all.
        if (unreadable)
            QVERIFY(QDir().mkpath(PanelTree::settingsPath(name)));
    }

    const QString result = widget->loadData();
    QVERIFY2(unreadable ? result.startsWith(QStringLiteral("Не удалось открыть для чтения файл")) : result.isEmpty(),
             qPrintable(result));
    QCOMPARE(typesOf(QStringLiteral("/dev/ttyS5")), QList<int> { 3 });
    // The editor keeps its one row, as the registry keeps its claim.
    QCOMPARE(table(widget.get())->model()->rowCount(), 1);
    com->loadData();
    // The modem channel's claim is gone after its load, whether or not that load succeeded.
    QVERIFY(typesOf(QStringLiteral("/dev/ttyS6")).isEmpty());
}

void TestPanelLeased::damagedFile()
{
    auto widget = dedicatedWidget(dedicatedFile(false, 512, ports(2)));
    PanelTree::write(QStringLiteral("channelDedicated.conf"), CRecordBytes().i32(3).i32(1).boolean(true).i32(64).data());
    // A version 3 file is refused: the table and the registry are emptied, and the block size
    // keeps the earlier 512.
    QCOMPARE(widget->loadData(), QStringLiteral("Версия настроек 3 не совпадает с текущей 2"));
    QCOMPARE(table(widget.get())->model()->rowCount(), 0);
    QCOMPARE(widget->findChild<QSpinBox*>(QStringLiteral("sbxBlockSize"))->value(), 512);
    QVERIFY(m_host->registry.entries().isEmpty());

    // The right version, but one port is counted and its bytes are missing, so the file is
    // reported as damaged.
    PanelTree::write(QStringLiteral("channelDedicated.conf"), CRecordBytes().i32(2).i32(1).boolean(true).i32(64).data());
    QCOMPARE(widget->loadData(), QStringLiteral("Данные повреждены"));
}

void TestPanelLeased::portActiveInOneChannelOnly()
{
    auto modem = loadedWidget(*m_host, m_serial, QStringLiteral("channelCom.conf"), comFile(1024, { port(QStringLiteral("/dev/ttyS0")) }));
    auto line = dedicatedWidget(dedicatedFile(true, 1024, {}));
    CModalAnswerer answerer;
    CDialogScript script(answerer);
    // The first step applies the port as active and is refused with a warning, which the answerer
    // closes; the dialog then comes back and the second step applies the same port as inactive,
    // which is accepted.
    script.apply({ QStringLiteral("/dev/ttyS0"), true });
    script.apply({ QStringLiteral("/dev/ttyS0"), false });
    line->findChild<QPushButton*>(QStringLiteral("pbnAdd"))->click();
    QCOMPARE(answerer.boxes.size(), 1);
    QCOMPARE(answerer.boxes.first().text, QStringLiteral("Данный COM порт уже используется в другом канале"));
    QCOMPARE(table(line.get())->model()->rowCount(), 1);
    // The inactive row is added, but only the modem channel claims the port.
    QCOMPARE(typesOf(QStringLiteral("/dev/ttyS0")), QList<int> { 2 });

    // Once the modem channel lets the port go, the line may take it.
    modem->findChild<QPushButton*>(QStringLiteral("pbnRemove"))->click(); // nothing selected: a beep
    table(modem.get())->selectRow(0);
    // Answers Yes to the removal question that the next click asks.
    answerer.answer(QMessageBox::Yes);
    modem->findChild<QPushButton*>(QStringLiteral("pbnRemove"))->click();
    QVERIFY(typesOf(QStringLiteral("/dev/ttyS0")).isEmpty());
    table(line.get())->setCurrentIndex(table(line.get())->model()->index(0, 0));
    script.apply({ QStringLiteral("/dev/ttyS0"), true });
    // Edit works on the current row: the same port, now active, is accepted and claimed by type 3.
    line->findChild<QPushButton*>(QStringLiteral("pbnEdit"))->click();
    QCOMPARE(typesOf(QStringLiteral("/dev/ttyS0")), QList<int> { 3 });
}

void TestPanelLeased::removalAsks()
{
    auto widget = dedicatedWidget(dedicatedFile(true, 1024, ports(3)));
    table(widget.get())->selectAll();
    CModalAnswerer answerer;
    answerer.answer(QMessageBox::Yes);
    widget->findChild<QPushButton*>(QStringLiteral("pbnRemove"))->click();
    QCOMPARE(answerer.boxes.size(), 1);
    // The question counts the selected ports: all three.
    QCOMPARE(answerer.boxes.first().text, QStringLiteral("Вы действительно хотите удалить 3 COM порта"));
    QCOMPARE(table(widget.get())->model()->rowCount(), 0);
    QVERIFY(m_host->registry.entries().isEmpty());
}

void TestPanelLeased::extendedFields()
{
    auto widget = m_host->channelWidget(m_plugin);
    widget->setDisplayExtendedSettings(false);
    // Without extended settings, the block size and its label are hidden, keep connection stays
    // visible, and the table shows 2 columns instead of 7.
    QVERIFY(!widget->findChild<QLabel*>(QStringLiteral("lBlockSize"))->isVisibleTo(widget.get()));
    QVERIFY(!widget->findChild<QSpinBox*>(QStringLiteral("sbxBlockSize"))->isVisibleTo(widget.get()));
    QVERIFY(widget->findChild<QCheckBox*>(QStringLiteral("chbxKeepConnection"))->isVisibleTo(widget.get()));
    QCOMPARE(table(widget.get())->model()->columnCount(), 2);
    widget->setDisplayExtendedSettings(true);
    QCOMPARE(table(widget.get())->model()->columnCount(), 7);
}

void TestPanelLeased::abonentOffersActivePorts()
{
    PanelTree::write(QStringLiteral("channelDedicated.conf"),
                     dedicatedFile(true, 1024, { port(QStringLiteral("/dev/ttyA")), port(QStringLiteral("/dev/ttyOff"), false),
                                                 port(QStringLiteral("/dev/ttyB")) }));
    std::unique_ptr<CChannelAbonentSettingsWidget> widget(m_plugin->createAbonentSettingsWidget());
    // The form offers only the active ports of the channel file, in file order; the inactive
    // "/dev/ttyOff" is left out.
    auto* box = widget->findChild<QComboBox*>(QStringLiteral("cbxPort"));
    QStringList offered;
    for (int i = 0; i < box->count(); ++i)
        offered << box->itemText(i);
    QCOMPARE(offered, QStringList({ QStringLiteral("/dev/ttyA"), QStringLiteral("/dev/ttyB") }));

    const QByteArray blobB = CRecordBytes().i32(1).str(QStringLiteral("/dev/ttyB")).data();
    QCOMPARE(widget->loadData(blobB), QString());
    QCOMPARE(widget->prettySettings(), QStringLiteral("Порт: /dev/ttyB"));
    // Saving unchanged returns the very bytes that were loaded.
    QCOMPARE(widget->saveData(), blobB);
    QCOMPARE(widget->canApply(), QString());

    QCOMPARE(widget->loadData(CRecordBytes().i32(1).str(QStringLiteral("/dev/ttyOff")).data()), QString());
    // A port that is not offered loads without error but leaves nothing selected, and applying
    // then asks for a port.
    QCOMPARE(box->currentIndex(), -1);
    QCOMPARE(widget->canApply(), QStringLiteral("Укажите COM порт"));

    // An empty blob reads as version 0 and is refused.
    QCOMPARE(widget->loadData(QByteArray()), QStringLiteral("Версия настроек 0 не совпадает с текущей 1"));
}

void TestPanelLeased::isSameAbonent()
{
    const QString key = QStringLiteral("Details/linkLeasedUseOnePortForSeveralAbonents");
    QSettings settings(PanelTree::settingsPath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    // The key is absent at first; the first call writes "false" into settings.ini.
    QVERIFY(!settings.contains(key));
    const QByteArray blob = CRecordBytes().i32(1).str(QStringLiteral("/dev/ttyS0")).data();
    QVERIFY(m_plugin->isSameAbonent(blob, blob));
    // sync makes this QSettings object read again what the plug-in wrote.
    settings.sync();
    QCOMPARE(settings.value(key).toString(), QStringLiteral("false"));
    QVERIFY(!m_plugin->isSameAbonent(blob, CRecordBytes().i32(1).str(QStringLiteral("/dev/ttyS1")).data()));
    // A blob with one extra zero byte is not the same abonent either.
    QVERIFY(!m_plugin->isSameAbonent(blob, blob + QByteArray(1, '\0')));
}

void TestPanelLeased::severalAbonentsMayShareAPort()
{
    QSettings settings(PanelTree::settingsPath(QStringLiteral("settings.ini")), QSettings::IniFormat);
    settings.setValue(QStringLiteral("Details/linkLeasedUseOnePortForSeveralAbonents"), true);
    settings.sync();
    // The flag is read once per loaded library: a copy of the library loads afresh.
    const QString copy = PanelTree::root() + QStringLiteral("/libpanelLeasedCopy.so");
    // QFile::copy does not overwrite, so a copy left by an earlier run is removed first.
    QFile::remove(copy);
    QVERIFY(QFile::copy(QStringLiteral(PANEL_LEASED), copy));
    CPanelHost host;
    CChannelSettingsPlugin* plugin = host.loadPanel(copy);
    QVERIFY2(plugin, qPrintable(host.errorString));
    const QByteArray blob = CRecordBytes().i32(1).str(QStringLiteral("/dev/ttyS0")).data();
    // With the flag true, even an identical blob is not taken as the same abonent, so several
    // abonents may use one port.
    QVERIFY(!plugin->isSameAbonent(blob, blob));
}

QTEST_MAIN(TestPanelLeased)
#include "tst_panelleased.moc"
