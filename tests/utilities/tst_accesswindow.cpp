// Guards the access-check window against a fake security daemon: a new check takes the
// old rows off the table before the window repaints, the folders found show in full, and
// the count of errors takes the Russian form of its number; the levels the settings name
// show by those names.
#include "cfakesecuritydaemon.h"
#include "cmodalanswerer.h"
#include "csecrecymodel.h"
#include "csecuritydaemon.h"
#include "ctestinstallation.h"
#include "globalpaths.h"
#include "mainwindow.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QtTest>

// init runs before every test function and every data row, so each one gets a fresh installation
// tree and a fresh fake daemon. cleanup drops the client singleton and the fake afterwards.
class tst_AccessWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void oldRowsGoBeforeTheWindowRepaints();
    void errorCountTakesItsPluralForm_data();
    void errorCountTakesItsPluralForm();
    void levelsShowTheirNames_data();
    void levelsShowTheirNames();

private:
    std::unique_ptr<CTestInstallation> m_install;
    std::unique_ptr<CFakeSecurityDaemon> m_daemon;
};

void tst_AccessWindow::init()
{
    m_install.reset(new CTestInstallation);
    m_daemon.reset(new CFakeSecurityDaemon);
    // listen returns the port the fake took, and zero means it took none. The verify stops the
    // test before that port is written into the tree's settings.
    const quint16 port = m_daemon->listen();
    QVERIFY(port != 0);
    m_install->writeSetting("Ports/securityDaemonIpc", port);
    // The log, task and message folders of levels 0 to 3 are made in advance, so a level-0 check
    // has the other levels' folders to list.
    for (int level = 0; level <= 3; ++level) {
        for (const QDir& folder : { Global::logDir(level), Global::tasksToInterfaceDir(level),
                                    Global::tasksToTransportDir(level), Global::draftMessagesDir(level),
                                    Global::incompleteMessagesDir(level), Global::outputMessagesDir(level),
                                    Global::inputMessagesDir(level) })
            QVERIFY(QDir().mkpath(folder.absolutePath()));
    }
}

void tst_AccessWindow::cleanup()
{
    // The client singleton goes before the fake daemon, so the next test's client starts anew
    // against the next fake.
    CSecurityDaemon::deleteInstance();
    m_daemon.reset();
}

void tst_AccessWindow::oldRowsGoBeforeTheWindowRepaints()
{
    MainWindow window;
    window.show();
    CModalAnswerer answerer;
    auto* start = window.findChild<QPushButton*>("pbnStart");
    // The same model pointer is read again inside the timer after the second click.
    QAbstractItemModel* rows = window.findChild<QTableView*>("tvErrors")->model();
    // Level 0 in a tree that this process may read and write everywhere: the other
    // levels' folders are listed.
    start->click();
    QVERIFY(rows->rowCount() > 0);
    // An empty list means the first check raised no message box.
    QVERIFY(answerer.boxes.isEmpty());
    // The folders are readable in full.
    auto* table = window.findChild<QTableView*>("tvErrors");
    // sizeHintForColumn is public in QAbstractItemView but protected in QTableView, so it is
    // called through the base pointer.
    const QAbstractItemView* view = table;
    // The first column is at least as wide as its content asks, so the folder paths are not cut
    // off.
    QVERIFY(table->horizontalHeader()->sectionSize(0) >= view->sizeHintForColumn(0));

    // -1 stays if the timer never fired, which the final compare against 0 tells apart from an
    // emptied table.
    int rowsAtFirstEvents = -1;
    QString label;
    QObject context;
    // A zero timer runs at the first event processing after the second click begins. If the first
    // run's rows were still in the table then, rowsAtFirstEvents would not be 0. The context
    // object ties the timer to this scope.
    QTimer::singleShot(0, &context, [&] {
        rowsAtFirstEvents = rows->rowCount();
        label = window.findChild<QLabel*>("lErrorsCount")->text();
    });
    start->click();
    // The label still shows the waiting text at that moment, so the timer fired while the check
    // was running, not after it finished.
    QCOMPARE(label, QString("Ожидайте. Ведется проверка..."));
    QCOMPARE(rowsAtFirstEvents, 0);
}

void tst_AccessWindow::errorCountTakesItsPluralForm_data()
{
    QTest::addColumn<int>("errors");
    QTest::addColumn<QString>("label");
    // Each row pairs a count with its label. 1 and 21 take the singular form, 2 and 22 the few
    // form, and 5 and 11 the many form, so 11 checks that the teens are not read by their last
    // digit.
    QTest::newRow("1") << 1 << "Найдена 1 ошибка";
    QTest::newRow("2") << 2 << "Найдено 2 ошибки";
    QTest::newRow("5") << 5 << "Найдено 5 ошибок";
    QTest::newRow("11") << 11 << "Найдено 11 ошибок";
    QTest::newRow("21") << 21 << "Найдена 21 ошибка";
    QTest::newRow("22") << 22 << "Найдено 22 ошибки";
}

// The administrator's check expects every folder written; a folder in the place of the
// write probe is one error each, whoever runs the test.
void tst_AccessWindow::errorCountTakesItsPluralForm()
{
    QFETCH(int, errors);
    QFETCH(QString, label);
    QList<QDir> folders;
    for (int level = 0; level <= 3; ++level) {
        folders << Global::levelDataDir(level) << Global::logDir(level) << Global::tasksDir(level)
                << Global::tasksToInterfaceDir(level) << Global::tasksToTransportDir(level) << Global::messagesDir(level)
                << Global::draftMessagesDir(level) << Global::incompleteMessagesDir(level)
                << Global::outputMessagesDir(level) << Global::inputMessagesDir(level);
    }
    // The first errors folders of the list, in order, each get a folder named textWrite.txt. The
    // list holds 10 folders per level, 40 in all, so the largest row, 22, fits.
    for (int i = 0; i < errors; ++i)
        QVERIFY(folders.at(i).mkpath(QStringLiteral("textWrite.txt")));
    MainWindow window;
    window.show();
    CModalAnswerer answerer;
    // Index 4 is the administrator entry, the fifth item of the level box as levelsShowTheirNames
    // lists it.
    window.findChild<QComboBox*>("cbLevel")->setCurrentIndex(4);
    window.findChild<QPushButton*>("pbnStart")->click();
    const QAbstractItemModel* rows = window.findChild<QTableView*>("tvErrors")->model();
    QCOMPARE(rows->rowCount(), errors);
    QCOMPARE(window.findChild<QLabel*>("lErrorsCount")->text(), label);
    // The last row's second column carries the write failure as its tooltip.
    QCOMPARE(rows->index(errors - 1, 1).data(Qt::ToolTipRole).toString(), QString("Невозможно записать в файл в каталоге"));
}

void tst_AccessWindow::levelsShowTheirNames_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("items");
    QTest::newRow("no secrecy.conf") << QStringList()
                                     << QStringList { "Уровень 0", "Уровень 1", "Уровень 2", "Уровень 3", "Администратор" };
    // Names replace the default level captions from the front, and levels without a name keep
    // theirs.
    QTest::newRow("two levels named") << QStringList { "Несекретно", "ДСП" }
                                      << QStringList { "Несекретно", "ДСП", "Уровень 2", "Уровень 3", "Администратор" };
    // Five names for four levels: the fifth is dropped and the last item stays the
    // administrator's.
    QTest::newRow("more names than levels")
        << QStringList { "А", "Б", "В", "Г", "Д" } << QStringList { "А", "Б", "В", "Г", "Администратор" };
}

void tst_AccessWindow::levelsShowTheirNames()
{
    QFETCH(QStringList, names);
    QFETCH(QStringList, items);
    // The empty row writes no names, so the box shows the default captions.
    if (!names.isEmpty()) {
        CSecrecyModel levels;
        levels.fromList(names);
        // An empty string from save is taken as success here, and any other text fails the test
        // before the window is built.
        QCOMPARE(levels.save(), QString());
    }
    // The window is built after the names are saved and is never shown; the box is read as
    // constructed.
    MainWindow window;
    const auto* box = window.findChild<QComboBox*>("cbLevel");
    QStringList shown;
    for (int item = 0; item < box->count(); ++item)
        shown << box->itemText(item);
    QCOMPARE(shown, items);
}

QTEST_MAIN(tst_AccessWindow)
#include "tst_accesswindow.moc"
