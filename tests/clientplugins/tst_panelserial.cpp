// panelSerial as the client program uses it: "channelCom.conf" byte for byte and read
// back by the channel's own loader, the port table and dialog with their warnings and
// the device registry, removal with its plural texts, and the abonent form.
#include "abonentcomsettings.h"
#include "cchannelabonentsettingswidget.h"
#include "cchannelsettingsplugin.h"
#include "cchannelsettingswidget.h"
#include "channelcomsettings.h"
#include "cpanelhost.h"
#include "cdesktopsettings.h"
#include "paneltree.h"
#include "serialpanelfixture.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QSettings>
#include <QSpinBox>
#include <QToolButton>
#include <QtTest>

using namespace SerialPanelFixture;

// Test class for the serial (COM) channel panel. It shares the loading and reset pattern of the IP
// panel tests and builds files and dialogs with the SerialPanelFixture helpers.
class TestPanelSerial : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void pluginNamesItsTypeAndFile();
    void fileRoundTrip();
    void addedPortIsSavedWithTheDialogsDefaults();
    void neverEditedPortOpensWithSaneValues();
    void portDialogHasNoMinimiseOrMaximiseButton();
    void loadTable_data();
    void loadTable();
    void applyWarnings_data();
    void applyWarnings();
    void renamingMovesTheRegistryEntry();
    void editAnnouncesTheRowsShownColumns_data();
    void editAnnouncesTheRowsShownColumns();
    void removingSeveralRows();
    void removalAsksInPlural_data();
    void removalAsksInPlural();
    void editAndRemoveWithoutRowOnlyBeep();
    void escapeFollowsCloseChildWindows_data();
    void escapeFollowsCloseChildWindows();
    void extendedSettingsShowEveryColumn();
    void abonentCanApply_data();
    void abonentCanApply();
    void abonentChoosesPorts();
    void abonentBlob();
    void isSameAbonent();
    void blockSizeOffersWhatTheRecordAccepts();

private:
    // Writes the given file as channelCom.conf and returns a channel form that has loaded it,
    // through the fixture.
    std::unique_ptr<CChannelSettingsWidget> loadedWidget(const QByteArray& file)
    {
        return SerialPanelFixture::loadedWidget(*m_host, m_plugin, QStringLiteral("channelCom.conf"), file);
    }
    // The form's port table, found by the fixture.
    QTableView* table(CChannelSettingsWidget* widget) { return portTable(widget); }
    // Clicks the form's push button with this object name. A missing name dereferences null, so
    // names must match the form.
    void click(CChannelSettingsWidget* widget, const char* button)
    {
        widget->findChild<QPushButton*>(QLatin1String(button))->click();
    }
    std::unique_ptr<CChannelAbonentSettingsWidget> abonentWidget()
    {
        // The plugin returns a raw pointer; the wrapper deletes the form when the test ends.
        return std::unique_ptr<CChannelAbonentSettingsWidget>(m_plugin->createAbonentSettingsWidget());
    }
    // Channel types that hold this device in the registry; an empty list means the device is free.
    QList<int> typesOf(const QString& device) { return m_host->registry.channelsUsing(device); }

    std::unique_ptr<CPanelHost> m_host;
    CChannelSettingsPlugin* m_plugin = nullptr;
};

void TestPanelSerial::initTestCase()
{
    PanelTree::reset();
    m_host.reset(new CPanelHost);
    m_plugin = m_host->loadPanel(QStringLiteral(PANEL_SERIAL));
    // Every test uses m_plugin, so a failed load stops the run and prints the host's reason.
    QVERIFY2(m_plugin, qPrintable(m_host->errorString));
}

void TestPanelSerial::init()
{
    // Fresh settings tree and empty registry before each test, so files and devices never carry
    // over.
    PanelTree::reset();
    m_host->registry.clear();
}

void TestPanelSerial::cleanupTestCase()
{
    m_host.reset();
}

void TestPanelSerial::pluginNamesItsTypeAndFile()
{
    // Type 2 is the channel type under which active ports are registered; serial channels offer no
    // ping.
    QCOMPARE(m_plugin->type(), 2);
    QCOMPARE(m_plugin->name(), QStringLiteral("Коммутируемый канал"));
    QVERIFY(!m_plugin->canPing());
    QCOMPARE(m_host->channelWidget(m_plugin)->settingsFiles(), QStringList { QStringLiteral("channelCom.conf") });
}

void TestPanelSerial::fileRoundTrip()
{
    // The second port is stored inactive. The registry checks below show that only active ports
    // get registered.
    const QList<ComPortSettings> stored = { port(QStringLiteral("/dev/ttyS0")), port(QStringLiteral("/dev/ttyUSB1"), false) };
    auto widget = loadedWidget(comFile(2048, stored));
    QCOMPARE(widget->findChild<QSpinBox*>(QStringLiteral("sbxBlockSize"))->value(), 2048);
    QCOMPARE(column(table(widget.get()), 0), QStringList({ QStringLiteral("/dev/ttyS0"), QStringLiteral("/dev/ttyUSB1") }));
    QCOMPARE(typesOf(QStringLiteral("/dev/ttyS0")), QList<int> { 2 });
    QVERIFY(typesOf(QStringLiteral("/dev/ttyUSB1")).isEmpty());

    widget->findChild<QSpinBox*>(QStringLiteral("sbxBlockSize"))->setValue(512);
    QCOMPARE(m_host->save(*widget), QString());
    const QByteArray file = PanelTree::read(QStringLiteral("channelCom.conf"));
    // Saving after a block-size change reproduces exactly the bytes comFile builds, ports
    // unchanged.
    QCOMPARE(file, comFile(512, stored));
    // The channels' own loader must decode the panel's file to the same ports and block size.
    ChannelComSettings read;
    QCOMPARE(read.fromByteArray(file), QString());
    QCOMPARE(read.ports, stored);
    QCOMPARE(read.blockSize, 512);
}

void TestPanelSerial::addedPortIsSavedWithTheDialogsDefaults()
{
    auto widget = m_host->channelWidget(m_plugin);
    CModalAnswerer answerer;
    CDialogScript script(answerer);
    // The script fills the port dialog with this name, marked active, and applies it when Add
    // opens the dialog.
    script.apply({ QStringLiteral("/dev/ttyS7"), true });
    QSignalSpy changed(widget.get(), SIGNAL(dataChanged()));
    click(widget.get(), "pbnAdd");
    // Adding announces one change and registers the device at once, unlike the table's check box,
    // which waits for the save.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(typesOf(QStringLiteral("/dev/ttyS7")), QList<int> { 2 });

    QCOMPARE(m_host->save(*widget), QString());
    // The dialog's line edit gives an empty, not a null, init string.
    const QByteArray expected = CRecordBytes().i32(3).i32(1).i32(1024).boolean(true).str(QStringLiteral("/dev/ttyS7"))
                                    .str(QStringLiteral("")).i32(115200).i32(1).i32(8).i32(0).i32(1).data();
    QCOMPARE(PanelTree::read(QStringLiteral("channelCom.conf")), expected);
    // The console client adds a port with the same defaults.
    ChannelComSettings record;
    QCOMPARE(record.fromByteArray(expected), QString());
    // The dialog's defaults must equal the record's own offered port, so both clients add
    // identical ports.
    QVERIFY(record.ports.first() == ComPortSettings::offered(QStringLiteral("/dev/ttyS7")));
}

// On X11 the window manager drops its own buttons only with CustomizeWindowHint.
void TestPanelSerial::portDialogHasNoMinimiseOrMaximiseButton()
{
    auto widget = m_host->channelWidget(m_plugin);
    CModalAnswerer answerer;
    Qt::WindowFlags flags;
    // Records the dialog's flags and rejects it, so nothing is added.
    answerer.onDialog = [&](QDialog* dialog) {
        flags = dialog->windowFlags();
        dialog->reject();
    };
    click(widget.get(), "pbnAdd");
    QVERIFY(flags & Qt::CustomizeWindowHint);
    QVERIFY(!(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint | Qt::WindowContextHelpButtonHint)));
}

void TestPanelSerial::neverEditedPortOpensWithSaneValues()
{
    // A port with only its name set, so every other field is left at the record's blank value.
    ComPortSettings blank;
    blank.port = QStringLiteral("/dev/ttyS3");
    auto widget = loadedWidget(comFile(1024, { blank }));
    table(widget.get())->setCurrentIndex(table(widget.get())->model()->index(0, 0));
    CModalAnswerer answerer;
    CDialogScript script(answerer);
    QStringList shown;
    // Records what each combo box shows before applying; the dialog must show usable values rather
    // than the blank fields.
    script.then([&](QDialog* dialog) {
        for (const char* name : { "cbxBaudRate", "cbxFlowControl", "cbxDataBits", "cbxParity", "cbxStopBits" })
            shown << dialog->findChild<QComboBox*>(QLatin1String(name))->currentText();
        dialog->findChild<QPushButton*>(QStringLiteral("pbnApply"))->click();
    });
    click(widget.get(), "pbnEdit");
    QCOMPARE(shown, QStringList({ QStringLiteral("115200"), QStringLiteral("Аппаратное (RTS/CTS)"), QStringLiteral("8"),
                                  QStringLiteral("Нет"), QStringLiteral("1") }));
    QCOMPARE(m_host->save(*widget), QString());
    ChannelComSettings read;
    QCOMPARE(read.fromByteArray(PanelTree::read(QStringLiteral("channelCom.conf"))), QString());
    const ComPortSettings saved = read.ports.value(0);
    // Applying writes the shown values into the record. The active flag stays as loaded, because
    // the dialog was not asked to change it.
    QCOMPARE(QList<int>({ saved.baudRate, saved.flowControl, saved.dataBits, saved.parity, saved.stopBits }),
             QList<int>({ 115200, 1, 8, 0, 1 }));
    QCOMPARE(saved.active, false);
}

void TestPanelSerial::loadTable_data()
{
    QTest::addColumn<QByteArray>("file"); // empty: no file; "dir": a folder in its place
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("rows");

    // When the file is missing or unreadable, the table keeps the port loaded before the test
    // changed the file.
    const QStringList kept = { QStringLiteral("/dev/keep") };
    QTest::newRow("no file") << QByteArray() << QString() << kept;
    QTest::newRow("unreadable") << QByteArray("dir") << QStringLiteral("Не удалось открыть для чтения файл") << kept;
    // A record of version 2 is refused and empties the table.
    QTest::newRow("version 2") << CRecordBytes().i32(2).i32(0).i32(1024).data()
                               << QStringLiteral("Версия настроек 2 не совпадает с текущей 3") << QStringList();
    QByteArray cut = comFile(1024, ports(2));
    // Dropping three bytes cuts into the last port's record, so only the first port survives the
    // load.
    cut.chop(3);
    QTest::newRow("cut in the second port") << cut << QStringLiteral("Данные повреждены")
                                            << QStringList { QStringLiteral("/dev/ttyS0") };
}

void TestPanelSerial::loadTable()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, error);
    QFETCH(QStringList, rows);
    // Loads a known table first, so each row can show whether the failed load kept it or replaced
    // it.
    auto widget = loadedWidget(comFile(1024, { port(QStringLiteral("/dev/keep")) }));
    // A type-3 device that the load must leave alone.
    m_host->registry.add(3, QStringLiteral("/dev/other"));
    // Removes the file written above, so the "no file" row really has none.
    QFile::remove(PanelTree::settingsPath(QStringLiteral("channelCom.conf")));
    if (file == "dir")
        QDir().mkpath(PanelTree::settingsPath(QStringLiteral("channelCom.conf")));
    else if (!file.isEmpty())
        PanelTree::write(QStringLiteral("channelCom.conf"), file);

    const QString result = widget->loadData();
    QVERIFY2(error.isEmpty() ? result.isEmpty() : result.startsWith(error), qPrintable(result));
    QCOMPARE(column(table(widget.get()), 0), rows);
    // The type-2 entries go before anything is read; what the table then holds is registered
    // only when the table was replaced.
    const bool replaced = !file.isEmpty() && file != "dir";
    QCOMPARE(typesOf(QStringLiteral("/dev/keep")), QList<int>());
    if (replaced && !rows.isEmpty())
        QCOMPARE(typesOf(rows.first()), QList<int> { 2 });
    QCOMPARE(typesOf(QStringLiteral("/dev/other")), QList<int> { 3 });
}

void TestPanelSerial::applyWarnings_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("active");
    QTest::addColumn<QString>("warning"); // empty: accepted

    // Names are compared case-sensitively with other rows. An inactive port may use a device that
    // another channel type holds.
    QTest::newRow("empty name") << QString() << true << QStringLiteral("Укажите COM порт");
    QTest::newRow("another row's name") << QStringLiteral("/dev/ttyS0") << true
                                        << QStringLiteral("Данный COM порт уже используется");
    QTest::newRow("another letter case") << QStringLiteral("/dev/TTYS0") << true << QString();
    QTest::newRow("active, dedicated line's port") << QStringLiteral("/dev/ttyLeased") << true
                                                   << QStringLiteral("Данный COM порт уже используется в другом канале");
    QTest::newRow("inactive, dedicated line's port") << QStringLiteral("/dev/ttyLeased") << false << QString();
}

void TestPanelSerial::applyWarnings()
{
    QFETCH(QString, name);
    QFETCH(bool, active);
    QFETCH(QString, warning);
    auto widget = loadedWidget(comFile(1024, { port(QStringLiteral("/dev/ttyS0")) }));
    m_host->registry.add(3, QStringLiteral("/dev/ttyLeased"));
    CModalAnswerer answerer;
    CDialogScript script(answerer);
    // The script answers Add's dialog with this name and active flag and applies it.
    script.apply({ name, active });
    click(widget.get(), "pbnAdd");

    if (warning.isEmpty()) {
        QVERIFY(answerer.boxes.isEmpty());
        // An accepted port adds a second row and shows no message box.
        QCOMPARE(table(widget.get())->model()->rowCount(), 2);
        return;
    }
    QCOMPARE(answerer.boxes.size(), 1);
    QCOMPARE(answerer.boxes.first().title, QStringLiteral("Внимание"));
    QCOMPARE(answerer.boxes.first().text, warning);
    QCOMPARE(answerer.boxes.first().captions, QStringList { QStringLiteral("Ок") });
    // A refused port adds no row, and the other type's registry entry stays as it was.
    QCOMPARE(table(widget.get())->model()->rowCount(), 1);
    QCOMPARE(typesOf(QStringLiteral("/dev/ttyLeased")), QList<int> { 3 });
}

void TestPanelSerial::renamingMovesTheRegistryEntry()
{
    // Two rows, so renaming the first to the second's name would be a duplicate, while renaming to
    // a new name is not.
    auto widget = loadedWidget(comFile(1024, { port(QStringLiteral("/dev/ttyA")), port(QStringLiteral("/dev/ttyB2")) }));
    QTableView* view = table(widget.get());
    CModalAnswerer answerer;
    CDialogScript script(answerer);

    // Its own name is no duplicate.
    view->setCurrentIndex(view->model()->index(0, 0));
    script.apply({ QStringLiteral("/dev/ttyA"), true });
    click(widget.get(), "pbnEdit");
    QVERIFY(answerer.boxes.isEmpty());

    // Renaming an active port moves its registry entry from the old device to the new one.
    script.apply({ QStringLiteral("/dev/ttyB"), true });
    click(widget.get(), "pbnEdit");
    QVERIFY(typesOf(QStringLiteral("/dev/ttyA")).isEmpty());
    QCOMPARE(typesOf(QStringLiteral("/dev/ttyB")), QList<int> { 2 });
    QCOMPARE(column(view, 0).first(), QStringLiteral("/dev/ttyB"));

    // Making the port inactive removes its entry; the device is not registered under its new name
    // either.
    script.apply({ QStringLiteral("/dev/ttyC"), false });
    click(widget.get(), "pbnEdit");
    QVERIFY(typesOf(QStringLiteral("/dev/ttyB")).isEmpty());
    QVERIFY(typesOf(QStringLiteral("/dev/ttyC")).isEmpty());
    // Column 0's check box shows the active flag.
    QCOMPARE(view->model()->index(0, 0).data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));

    // Cancel leaves row and registry alone.
    script.then([](QDialog* dialog) { dialog->findChild<QPushButton*>(QStringLiteral("pbnCancel"))->click(); });
    click(widget.get(), "pbnEdit");
    QCOMPARE(column(view, 0).first(), QStringLiteral("/dev/ttyC"));
}

void TestPanelSerial::editAnnouncesTheRowsShownColumns_data()
{
    QTest::addColumn<bool>("extended");
    QTest::newRow("two columns") << false;
    QTest::newRow("extended, seven columns") << true;
}

void TestPanelSerial::editAnnouncesTheRowsShownColumns()
{
    // The emitted range must cover the whole row in whichever column count is shown: two normally,
    // seven when extended.
    QFETCH(bool, extended);
    auto widget = loadedWidget(comFile(1024, ports(2)));
    widget->setDisplayExtendedSettings(extended);
    QTableView* view = table(widget.get());
    view->setCurrentIndex(view->model()->index(1, 0));
    // Listens on the table model, not the form, so the emitted range can be checked.
    QSignalSpy changed(view->model(), SIGNAL(dataChanged(QModelIndex, QModelIndex, QVector<int>)));
    CModalAnswerer answerer;
    CDialogScript script(answerer);
    script.apply({ QStringLiteral("/dev/ttyB"), true });
    click(widget.get(), "pbnEdit");
    QCOMPARE(changed.count(), 1);
    const QModelIndex topLeft = changed.first().at(0).toModelIndex();
    const QModelIndex bottomRight = changed.first().at(1).toModelIndex();
    QCOMPARE(topLeft, view->model()->index(1, 0));
    // The range ends at the last visible column; bottomRight must also be a valid index.
    QCOMPARE(bottomRight, view->model()->index(1, view->model()->columnCount() - 1));
    QVERIFY(bottomRight.isValid());
}

void TestPanelSerial::removingSeveralRows()
{
    auto widget = loadedWidget(comFile(1024, ports(5)));
    QTableView* view = table(widget.get());
    // Two rows that are not adjacent, so removal must handle a selection with a gap.
    view->selectionModel()->select(view->model()->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    view->selectionModel()->select(view->model()->index(3, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    CModalAnswerer answerer;
    // Answers Yes to the confirmation; the box's text must carry the count.
    answerer.answer(QMessageBox::Yes);
    QSignalSpy changed(widget.get(), SIGNAL(dataChanged()));
    click(widget.get(), "pbnRemove");

    QCOMPARE(answerer.boxes.size(), 1);
    QCOMPARE(answerer.boxes.first().title, QStringLiteral("Запрос подтверждения"));
    QCOMPARE(answerer.boxes.first().text, QStringLiteral("Вы действительно хотите удалить 2 COM порта"));
    QCOMPARE(column(view, 0), QStringList({ QStringLiteral("/dev/ttyS0"), QStringLiteral("/dev/ttyS2"), QStringLiteral("/dev/ttyS4") }));
    // Two rows removed, yet the form announces the change only once.
    QCOMPARE(changed.count(), 1);
    // Removed ports leave the registry at once; the kept ports stay registered under type 2.
    for (int removed : { 1, 3 })
        QVERIFY(typesOf(QStringLiteral("/dev/ttyS%1").arg(removed)).isEmpty());
    for (int kept : { 0, 2, 4 })
        QCOMPARE(typesOf(QStringLiteral("/dev/ttyS%1").arg(kept)), QList<int> { 2 });
}

void TestPanelSerial::removalAsksInPlural_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("words");
    // Russian plural forms: 1 and 21 take "порт", 3 takes "порта", and 11 takes "портов" although
    // it ends in 1.
    QTest::newRow("1") << 1 << QStringLiteral("1 COM порт");
    QTest::newRow("3") << 3 << QStringLiteral("3 COM порта");
    QTest::newRow("11") << 11 << QStringLiteral("11 COM портов");
    QTest::newRow("21") << 21 << QStringLiteral("21 COM порт");
}

void TestPanelSerial::removalAsksInPlural()
{
    QFETCH(int, count);
    QFETCH(QString, words);
    auto widget = loadedWidget(comFile(1024, ports(21)));
    QTableView* view = table(widget.get());
    // Selects whole rows from the first up to count, so the question's count equals this row's
    // number.
    view->selectionModel()->select(QItemSelection(view->model()->index(0, 0), view->model()->index(count - 1, 0)),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    CModalAnswerer answerer;
    // With No, the question is asked with two buttons and all 21 rows stay.
    answerer.answer(QMessageBox::No);
    click(widget.get(), "pbnRemove");
    QCOMPARE(answerer.boxes.size(), 1);
    QCOMPARE(answerer.boxes.first().text, QStringLiteral("Вы действительно хотите удалить ") + words);
    QCOMPARE(answerer.boxes.first().captions.size(), 2);
    QCOMPARE(view->model()->rowCount(), 21);
}

void TestPanelSerial::editAndRemoveWithoutRowOnlyBeep()
{
    auto widget = loadedWidget(comFile(1024, ports(2)));
    CModalAnswerer answerer;
    bool dialogSeen = false;
    // Any dialog would be rejected and noted. Without a current row, neither Edit nor Remove may
    // open one.
    answerer.onDialog = [&](QDialog* dialog) { dialogSeen = true; dialog->reject(); };
    click(widget.get(), "pbnEdit");
    click(widget.get(), "pbnRemove");
    // A short wait lets a dialog or box posted to the event loop show before the checks.
    QTest::qWait(30);
    QVERIFY(!dialogSeen);
    QVERIFY(answerer.boxes.isEmpty());
    QCOMPARE(table(widget.get())->model()->rowCount(), 2);
}

void TestPanelSerial::escapeFollowsCloseChildWindows_data()
{
    // An invalid QVariant means the key is not written at all.
    QTest::addColumn<QVariant>("closeChildWindows"); // invalid: not in the file
    QTest::addColumn<bool>("installation");           // written into generalSettings.ini instead of the user's own file
    QTest::addColumn<bool>("closes");
    // Escape closes the dialog only when the user's own desktop settings set the key to true.
    QTest::newRow("missing") << QVariant() << false << false;
    QTest::newRow("false") << QVariant(false) << false << false;
    QTest::newRow("true") << QVariant(true) << false << true;
    // The user's own choice, which no file of the installation makes for it.
    QTest::newRow("true in the installation's file") << QVariant(true) << true << false;
}

void TestPanelSerial::escapeFollowsCloseChildWindows()
{
    QFETCH(QVariant, closeChildWindows);
    QFETCH(bool, installation);
    QFETCH(bool, closes);
    const QString key = QStringLiteral("closeChildWindows");
    if (installation)
        QSettings(PanelTree::settingsPath(QStringLiteral("generalSettings.ini")), QSettings::IniFormat).setValue(key, closeChildWindows);
    else if (closeChildWindows.isValid())
        CDesktopSettings().setValue(key, closeChildWindows);
    auto widget = m_host->channelWidget(m_plugin);
    CModalAnswerer answerer;
    CDialogScript script(answerer);
    bool stillOpen = false;
    script.then([&](QDialog* dialog) {
        // Visibility is read right after the key press, so only Escape's effect is measured.
        QTest::keyClick(dialog, Qt::Key_Escape);
        stillOpen = dialog->isVisible();
    });
    click(widget.get(), "pbnAdd");
    QCOMPARE(stillOpen, !closes);
    // Whether Escape closed the dialog or not, nothing was applied, so no row was added.
    QCOMPARE(table(widget.get())->model()->rowCount(), 0);
}

void TestPanelSerial::extendedSettingsShowEveryColumn()
{
    // A second port with flow control, parity and stop bits changed, so its shown texts differ
    // from the first row's.
    ComPortSettings odd = port(QStringLiteral("/dev/ttyS9"));
    odd.flowControl = 7;
    odd.parity = 1;
    odd.stopBits = 3;
    auto widget = loadedWidget(comFile(1024, { port(QStringLiteral("/dev/ttyS0")), odd }));
    QAbstractItemModel* model = table(widget.get())->model();
    widget->setDisplayExtendedSettings(false);
    // Without extended settings, only the port and one other column are shown, and the block size
    // is hidden.
    QCOMPARE(model->columnCount(), 2);
    QVERIFY(!widget->findChild<QLabel*>(QStringLiteral("lBlockSize"))->isVisibleTo(widget.get()));
    widget->setDisplayExtendedSettings(true);
    QVERIFY(widget->findChild<QSpinBox*>(QStringLiteral("sbxBlockSize"))->isVisibleTo(widget.get()));
    QStringList headers;
    for (int c = 0; c < model->columnCount(); ++c)
        headers << model->headerData(c, Qt::Horizontal).toString();
    QCOMPARE(headers, QStringList({ QStringLiteral("Порт"), QStringLiteral("Скорость"), QStringLiteral("Управление потоком"),
                                    QStringLiteral("Биты данных"), QStringLiteral("Четность"), QStringLiteral("Стоповые биты"),
                                    QStringLiteral("Строка инициализации") }));
    QStringList first;
    QStringList second;
    for (int c = 0; c < 7; ++c) {
        first << model->index(0, c).data().toString();
        second << model->index(1, c).data().toString();
    }
    QCOMPARE(first, QStringList({ QStringLiteral("/dev/ttyS0"), QStringLiteral("9600"), QStringLiteral("Программное"),
                                  QStringLiteral("7"), QStringLiteral("Нечет"), QStringLiteral("2"), QStringLiteral("ATZ\\r") }));
    // Columns two to five of the second row: flow control, data bits, parity and stop bits.
    QCOMPARE(second.mid(2, 4), QStringList({ QStringLiteral("Нет"), QStringLiteral("7"), QStringLiteral("Нет"), QStringLiteral("1.5") }));
    // Only the port column carries a check box; other columns can neither be checked nor edited in
    // place.
    QVERIFY(model->flags(model->index(0, 0)) & Qt::ItemIsUserCheckable);
    QVERIFY(!(model->flags(model->index(0, 1)) & (Qt::ItemIsUserCheckable | Qt::ItemIsEditable)));

    // The check box is the operator's change; the registry follows at the next save.
    QSignalSpy changed(widget.get(), SIGNAL(dataChanged()));
    // Unchecking works only in column 0; the same call on column 1 is refused and announces
    // nothing.
    QVERIFY(model->setData(model->index(0, 0), Qt::Unchecked, Qt::CheckStateRole));
    QVERIFY(!model->setData(model->index(0, 1), Qt::Unchecked, Qt::CheckStateRole));
    QCOMPARE(changed.count(), 1);
    // The registry changes only when the form is saved, not when the box is clicked.
    QCOMPARE(typesOf(QStringLiteral("/dev/ttyS0")), QList<int> { 2 });
    QCOMPARE(m_host->save(*widget), QString());
    QVERIFY(typesOf(QStringLiteral("/dev/ttyS0")).isEmpty());
}

void TestPanelSerial::abonentCanApply_data()
{
    // A number is always required first; a port choice is required only when the channel file has
    // active ports.
    QTest::addColumn<bool>("activePorts");
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("error");
    QTest::newRow("no number") << true << QString() << QStringLiteral("Укажите телефонный номер");
    QTest::newRow("no number, no ports") << false << QString() << QStringLiteral("Укажите телефонный номер");
    QTest::newRow("active ports, none chosen") << true << QStringLiteral("T123") << QStringLiteral("Укажите COM порт");
    QTest::newRow("no active ports") << false << QStringLiteral("T123") << QString();
}

void TestPanelSerial::abonentCanApply()
{
    QFETCH(bool, activePorts);
    QFETCH(QString, number);
    QFETCH(QString, error);
    // Each row's file is newer than the last one the library read.
    static int rowNumber = 0;
    PanelTree::write(QStringLiteral("channelCom.conf"), comFile(1024, ports(2, activePorts)),
                     QDateTime::currentDateTime().addSecs(++rowNumber));
    auto widget = abonentWidget();
    widget->findChild<QLineEdit*>(QStringLiteral("leNumber"))->setText(number);
    QCOMPARE(widget->canApply(), error);
}

void TestPanelSerial::abonentChoosesPorts()
{
    PanelTree::write(QStringLiteral("channelCom.conf"),
                     comFile(1024, { port(QStringLiteral("/dev/ttyA")), port(QStringLiteral("/dev/ttyOff"), false),
                                     port(QStringLiteral("/dev/ttyB")) }),
                     QDateTime::currentDateTime().addSecs(3600));
    auto widget = abonentWidget();
    widget->findChild<QLineEdit*>(QStringLiteral("leNumber"))->setText(QStringLiteral("P555"));
    auto* ports = widget->findChild<QLineEdit*>(QStringLiteral("lePorts"));
    QStringList offered;
    // Opens the menu, notes what it offers and picks the entry with the text.
    auto choose = [&](const QString& text) {
        // The tool button runs its menu inside click(). The timer fires while that menu is open,
        // lists the entries with "*" for checked ones, then triggers one and closes the menu.
        QTimer::singleShot(20, [&, text] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            QVERIFY(menu);
            offered.clear();
            QAction* picked = nullptr;
            for (QAction* action : menu->actions()) {
                offered << action->text() + (action->isChecked() ? QStringLiteral("*") : QString());
                if (action->text() == text)
                    picked = action;
            }
            // Assumes the wanted entry is offered; the expected lists above name each one.
            picked->trigger();
            menu->close();
        });
        widget->findChild<QToolButton*>(QStringLiteral("tbnPorts"))->click();
    };

    choose(QStringLiteral("/dev/ttyA"));
    // "Любой" is checked while no port is chosen, and only active ports follow it.
    QCOMPARE(offered, QStringList({ QStringLiteral("Любой*"), QStringLiteral("/dev/ttyA"), QStringLiteral("/dev/ttyB") }));
    choose(QStringLiteral("/dev/ttyB"));
    // Chosen ports are joined with "; ", each one followed by the separator.
    QCOMPARE(ports->text(), QStringLiteral("/dev/ttyA; /dev/ttyB; "));
    QCOMPARE(widget->canApply(), QString());
    AbonentComSettings saved;
    QCOMPARE(saved.fromByteArray(widget->saveData()), QString());
    QCOMPARE(saved.ports, QStringList({ QStringLiteral("/dev/ttyA"), QStringLiteral("/dev/ttyB") }));
    QCOMPARE(widget->prettySettings(), QStringLiteral("Номер: P555, Порт: /dev/ttyA; /dev/ttyB; "));

    // Picking a checked port again unchecks it and removes it from the text.
    choose(QStringLiteral("/dev/ttyA"));
    QCOMPARE(offered, QStringList({ QStringLiteral("Любой"), QStringLiteral("/dev/ttyA*"), QStringLiteral("/dev/ttyB*") }));
    QCOMPARE(ports->text(), QStringLiteral("/dev/ttyB; "));
    // "Любой" clears the choice; the saved record then holds an empty port list.
    choose(QStringLiteral("Любой"));
    QCOMPARE(ports->text(), QStringLiteral("Любой"));
    QCOMPARE(saved.fromByteArray(widget->saveData()), QString());
    QVERIFY(saved.ports.isEmpty());
}

void TestPanelSerial::abonentBlob()
{
    auto widget = abonentWidget();
    // Version 4, the number, then an empty port list, which the summary shows as "Любой".
    const QByteArray blob = CRecordBytes().i32(4).str(QStringLiteral("T123")).list({}).data();
    QCOMPARE(widget->loadData(blob), QString());
    QCOMPARE(widget->prettySettings(), QStringLiteral("Номер: T123, Порт: Любой"));
    // saveData must reproduce the loaded bytes exactly.
    QCOMPARE(widget->saveData(), blob);
    const QByteArray twoPorts = CRecordBytes().i32(4).str(QStringLiteral("9")).list({ QStringLiteral("/dev/ttyS0"), QStringLiteral("/dev/ttyS1") }).data();
    QCOMPARE(widget->loadData(twoPorts), QString());
    QCOMPARE(widget->saveData(), twoPorts);

    QCOMPARE(widget->loadData(CRecordBytes().i32(3).data()), QStringLiteral("Версия настроек 3 не совпадает с текущей 4"));
    // The list claims two entries but holds none, so the read runs short and reports damaged data.
    QCOMPARE(widget->loadData(CRecordBytes().i32(4).str(QStringLiteral("1")).u32(2).data()), QStringLiteral("Данные повреждены"));
    // Neither failed load replaced the two-port record loaded before.
    QCOMPARE(widget->saveData(), twoPorts);
}

void TestPanelSerial::isSameAbonent()
{
    auto blob = [](const QString& number, const QStringList& ports) {
        return CRecordBytes().i32(4).str(number).list(ports).data();
    };
    // Only the number decides, compared case-sensitively; the port lists are ignored.
    QVERIFY(m_plugin->isSameAbonent(blob(QStringLiteral("T1"), {}), blob(QStringLiteral("T1"), { QStringLiteral("/dev/ttyS0") })));
    QVERIFY(!m_plugin->isSameAbonent(blob(QStringLiteral("T1"), {}), blob(QStringLiteral("t1"), {})));
    // A record that cannot be read is never the same as any other, not even two empty ones.
    QVERIFY(!m_plugin->isSameAbonent(blob(QStringLiteral("T1"), {}), QByteArray("damaged")));
    QVERIFY(!m_plugin->isSameAbonent(QByteArray(), QByteArray()));
}

// The console client checks with the record alone: the spin box must end where the
// record's check does.
void TestPanelSerial::blockSizeOffersWhatTheRecordAccepts()
{
    auto widget = m_host->channelWidget(m_plugin);
    const QSpinBox* spinBox = widget->findChild<QSpinBox*>(QStringLiteral("sbxBlockSize"));
    // The spin box's bounds must be exactly the range the record's block-size check accepts.
    QCOMPARE(ComSettingsStream::checkBlockSize(spinBox->minimum()), QString());
    QCOMPARE(ComSettingsStream::checkBlockSize(spinBox->maximum()), QString());
    QVERIFY(!ComSettingsStream::checkBlockSize(spinBox->minimum() - 1).isEmpty());
    QVERIFY(!ComSettingsStream::checkBlockSize(spinBox->maximum() + 1).isEmpty());
    // A new form starts at the record's default block size.
    QCOMPARE(spinBox->value(), ComSettingsStream::DefaultBlockSize);
}

QTEST_MAIN(TestPanelSerial)
#include "tst_panelserial.moc"
