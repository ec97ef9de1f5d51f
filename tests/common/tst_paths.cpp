// Guards the installation layout every program and plug-in agrees on.
#include "ctestinstallation.h"
#include "globalpaths.h"

#include <QDirIterator>
#include <QtTest>

// m_tree is built together with the test object, before any slot runs. This matters because the
// _data slot calls the Global getters while it builds its rows, and those getters must already
// resolve into this tree.
class tst_Paths : public QObject
{
    Q_OBJECT

private slots:
    void pathsFollowTheTreeLayout_data();
    void pathsFollowTheTreeLayout();
    void gettersCreateNothing();

private:
    CTestInstallation m_tree;
};

void tst_Paths::pathsFollowTheTreeLayout_data()
{
    QTest::addColumn<QString>("actual");
    QTest::addColumn<QString>("relative");

    QTest::newRow("root") << Global::rootDir().absolutePath() << QString();
    QTest::newRow("application") << Global::applicationDir().absolutePath() << "bin";
    QTest::newRow("settings file") << Global::settingsFilePath() << "settings/settings.ini";
    QTest::newRow("abonents") << Global::abonentsFilePath() << "settings/abonents.conf";
    QTest::newRow("sounds") << Global::soundsDir().absolutePath() << "settings/sounds";
    QTest::newRow("channel plug-ins") << Global::channelPluginsDir().absolutePath() << "bin/channelPlugins";
    QTest::newRow("emergency patch") << Global::emergencyPatchDir().absolutePath() << "emergecyPatch";
    QTest::newRow("daemons' own folders") << Global::runDir().absolutePath() << "run";
    QTest::newRow("level 2 input") << Global::inputMessagesDir(2).absolutePath() << "data/2/messages/input";
    QTest::newRow("level 3 transit") << Global::transitMessagesDir(3).absolutePath() << "data/3/messages/transit";
    QTest::newRow("level 1 to transport") << Global::tasksToTransportDir(1).absolutePath() << "data/1/tasks/toTransport";
    QTest::newRow("level 0 journals") << Global::journalsFilePath(0) << "data/0/journals_2.2.db";
    // Level 12 maps into data/ just like levels 0 to 3.
    QTest::newRow("level 12 unchecked") << Global::levelDataDir(12).absolutePath() << "data/12";
    QTest::newRow("level 1 log") << Global::logDir(1).absolutePath() << "data/1/log";
    // This file is fixed at level 0 and takes no level argument.
    QTest::newRow("abonent states at level 0") << Global::abonentsStatesFilePath() << "data/0/abonents.states";
}

void tst_Paths::pathsFollowTheTreeLayout()
{
    QFETCH(QString, actual);
    QFETCH(QString, relative);
    const QString root = QDir(m_tree.root()).absolutePath();
    QCOMPARE(actual, relative.isEmpty() ? root : root + QLatin1Char('/') + relative);
}

// The getters run for levels 0 to 3 and then the whole tree is listed recursively. Any folder a
// getter had created, such as "data/0", would then show up beside the four entries the tree starts
// with.
void tst_Paths::gettersCreateNothing()
{
    for (int level = 0; level < 4; ++level) {
        Global::incompleteMessagesDir(level);
        Global::tasksToInterfaceDir(level);
        Global::logDir(level);
    }
    Global::channelPluginsDir();
    Global::runDir();
    QDirIterator it(m_tree.root(), QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    QStringList found;
    while (it.hasNext())
        found << QDir(m_tree.root()).relativeFilePath(it.next());
    // QDirIterator gives no particular order, so the list is sorted before it is compared.
    found.sort();
    QCOMPARE(found, QStringList({ "bin", "data", "run", "settings" }));
}

QTEST_GUILESS_MAIN(tst_Paths)
#include "tst_paths.moc"
