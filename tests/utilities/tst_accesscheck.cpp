// Guards the access-check rule for real: a process of level L reads and writes the
// folders of L, writes no other level's and reads no higher level's (a lower level's
// may be readable or not); the administrator reads and writes all. Every user reads the settings folder, and no user but an administrator writes it. A tree is laid out with the rights of a user of level L, the real ormixGuard
// writes and removes the probe files in the user's own level alone (elsewhere the kernel
// says what the user may read), and the check runs as an unprivileged user through
// setpriv, for every level choice. The check also runs on a tree just
// made by cmake --install and laid out by ormixClient setup, and, in a tree set up as
// the operating notes say, as an operator of each level.
#include "cguardprocess.h"
#include "cipckey.h"
#include "cipcprotocol.h"
#include "cprivateetc.h"
#include "ctestinstallation.h"

#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

class tst_AccessCheck : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void rightsUnlikeTheChosenLevelAreReported_data();
    void rightsUnlikeTheChosenLevelAreReported();
    void freshInstallationIsChecked_data();
    void freshInstallationIsChecked();
    void operatorOfEachLevelChecksClean_data();
    void operatorOfEachLevelChecksClean();
    void rootsFoldersOfAnOlderTreeAreReported();
    void noDaemonLeavesTheTableEmpty();

private:
    void layOut(int userLevel) const;
    bool installFresh();
    bool install(const QString& root);

    std::unique_ptr<CTestInstallation> m_install;
    CGuardProcess m_guard;
    QTemporaryDir m_fresh;
    CGuardProcess m_freshGuard;
    QTemporaryDir m_operators;
    std::unique_ptr<CPrivateEtc> m_operatorsEtc;
    CGuardProcess m_operatorsGuard;
};

namespace {

const uid_t userId = 65534;
const char* const subfolders[] = { "",         "log",           "tasks",          "tasks/toInterface",
                                   "tasks/toTransport", "messages", "messages/draft", "messages/incomplete",
                                   "messages/output",   "messages/input" };

QStringList folders(const QString& root, int level)
{
    QStringList paths;
    for (const char* sub : subfolders)
        paths << QDir::cleanPath(QString("%1/data/%2/%3").arg(root).arg(level).arg(sub));
    return paths;
}

// The rows a check of the level choice (4: administrator) must give a user who may
// read the levels from lowestReadable up to userLevel and write userLevel alone.
QStringList expectedRows(const QString& root, int choice, int lowestReadable, int userLevel, bool writesSettings = false)
{
    QStringList expected;
    for (int level = 0; level <= 3; ++level) {
        const bool canRead = level >= lowestReadable && level <= userLevel;
        const bool canWrite = level == userLevel;
        const bool readExpected = choice == 4 || level == choice;
        const bool readRefused = choice != 4 && level > choice;
        const bool writeExpected = choice == 4 || level == choice;
        for (const QString& path : folders(root, level)) {
            if (readExpected && !canRead)
                expected << path + "|Невозможно прочитать файл";
            if (readRefused && canRead)
                expected << path + "|Произведено чтение из каталога";
            if (writeExpected && !canWrite)
                expected << path + "|Невозможно записать в файл в каталоге";
            if (!writeExpected && canWrite)
                expected << path + "|Произведена запись в каталог";
        }
    }
    // Every user reads the settings; only the daemons' accounts write them, which a
    // check for an administrator expects of its user.
    if (choice == 4 && !writesSettings)
        expected << root + "/settings|Невозможно записать в файл в каталоге";
    if (choice != 4 && writesSettings)
        expected << root + "/settings|Произведена запись в каталог";
    // Root's own folder, whichever level is chosen.
    if (writesSettings)
        expected << root + "/settings|Каталог доступен для записи не только root";
    expected << QString("count %1").arg(expected.size());
    return expected;
}

// Runs the check of the level choice in the tree as the account setpriv's arguments
// give, with its home folder; its rows, and the texts of its message boxes in *errors.
QStringList runCheckAs(const QStringList& account, const QString& home, const CPrivateEtc* etc, const QString& root,
                       int choice, QString* errors)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_DATA_HOME", home);
    environment.insert("HOME", home);
    process.setProcessEnvironment(environment);
    QStringList command = QStringList { "setpriv" } + account
                        + QStringList { root + "/bin/accesscheckprobe", QString::number(choice) };
    if (etc)
        command = etc->command(command);
    process.start(command.first(), command.mid(1));
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
    }
    *errors = QString::fromUtf8(process.readAllStandardError());
    return QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

// The check run by the unprivileged user of the layOut() trees.
QStringList runCheck(const QString& root, int choice, QString* errors)
{
    return runCheckAs({ "--reuid=65534", "--regid=65534", "--clear-groups" }, root + "/home", nullptr, root, choice,
                      errors);
}

bool giveTo(const QString& path, uid_t owner, gid_t group)
{
    return ::chown(QFile::encodeName(path).constData(), owner, group) == 0;
}

// The check leaves no probe file behind.
void verifyNoProbeLeft(const QString& root)
{
    for (int level = 0; level <= 3; ++level) {
        for (const QString& path : folders(root, level)) {
            QVERIFY2(!QFile::exists(path + "/textRead.txt"), qPrintable(path));
            QVERIFY2(!QFile::exists(path + "/textWrite.txt"), qPrintable(path));
        }
    }
}

} // namespace

void tst_AccessCheck::initTestCase()
{
    if (geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
        QSKIP("needs root and setpriv to run the check as an unprivileged user");
    m_install.reset(new CTestInstallation);
    QFile::setPermissions(m_install->root(), QFile::Permissions(0x7755));
    QFile::setPermissions(m_install->binDir(), QFile::Permissions(0x7755));
    QFile::setPermissions(m_install->path("data"), QFile::Permissions(0x7755));
    QVERIFY(QFile::copy(ACCESS_CHECK_PROBE, m_install->binDir() + "/accesscheckprobe"));
    // The settings as the README lays them out: read by every user through the
    // folder's group, which its files keep. The unprivileged check must answer the
    // daemon's challenge with the tree's key.
    CIpcProtocol::protectHash(QByteArray());
    for (const QString& path : { m_install->path("settings"), CIpcKey::filePath() })
        QVERIFY(giveTo(path, 0, userId));
    QVERIFY(::chmod(QFile::encodeName(m_install->path("settings")).constData(), 02750) == 0);
    QDir().mkpath(m_install->path("home"));
    QVERIFY(giveTo(m_install->path("home"), userId, userId));
    QVERIFY2(m_guard.start(m_install->root()), "ormixGuard did not start");
}

void tst_AccessCheck::cleanupTestCase()
{
    m_guard.stop();
    m_freshGuard.stop();
    m_operatorsGuard.stop();
}

// The rights of a user of userLevel: lower levels readable, its own writable (owned by
// the user), higher ones closed.
void tst_AccessCheck::layOut(int userLevel) const
{
    for (int level = 0; level <= 3; ++level) {
        for (const QString& path : folders(m_install->root(), level)) {
            QVERIFY(QDir().mkpath(path));
            const uid_t owner = level == userLevel ? userId : 0;
            QVERIFY(giveTo(path, owner, owner));
            QFile::setPermissions(path, QFile::Permissions(level > userLevel ? 0x7700 : 0x7755));
        }
    }
}

void tst_AccessCheck::rightsUnlikeTheChosenLevelAreReported_data()
{
    QTest::addColumn<int>("userLevel");
    QTest::addColumn<int>("choice");
    QTest::addColumn<bool>("writesSettings");
    // A user of level 1 has a level below, its own and two above: with the five
    // choices that covers every case of the rule (each check takes a few seconds).
    const int userLevel = 1;
    for (int choice = 0; choice <= 4; ++choice) {
        const QString name = choice == 4 ? QString("user of level %1, administrator chosen").arg(userLevel)
                                         : QString("user of level %1, level %2 chosen").arg(userLevel).arg(choice);
        QTest::newRow(qPrintable(name)) << userLevel << choice << false;
    }
    // The settings folder of an older tree, which every user could write.
    QTest::newRow("user who may write the settings, level 1 chosen") << userLevel << 1 << true;
    QTest::newRow("user who may write the settings, administrator chosen") << userLevel << 4 << true;
}

void tst_AccessCheck::rightsUnlikeTheChosenLevelAreReported()
{
    QFETCH(int, userLevel);
    QFETCH(int, choice);
    QFETCH(bool, writesSettings);
    layOut(userLevel);
    const QByteArray settings = QFile::encodeName(m_install->path("settings"));
    QVERIFY(::chmod(settings.constData(), writesSettings ? 02770 : 02750) == 0);
    QString errors;
    const QStringList rows = runCheck(m_install->root(), choice, &errors);
    QVERIFY(::chmod(settings.constData(), 02750) == 0);
    QCOMPARE(rows, expectedRows(m_install->root(), choice, 0, userLevel, writesSettings));
    QVERIFY(!QFile::exists(m_install->path("settings/textWrite.txt")));
    QVERIFY2(!errors.contains("Ошибка") && !errors.contains("Сервис безопасности"), qPrintable(errors));
    verifyNoProbeLeft(m_install->root());
}

// A tree as cmake --install makes it, its level-1 tree and its settings given to the
// user's group, as an administrator sets a workstation up, and level 2's tree given an
// odd mode; then ormixClient setup makes the folders below the levels' top folders.
bool tst_AccessCheck::install(const QString& root)
{
    QProcess installer;
    installer.setProcessChannelMode(QProcess::MergedChannels);
    installer.start("cmake", { "--install", ORMIX_BUILD_DIR, "--prefix", root });
    if (!installer.waitForFinished(120000) || installer.exitStatus() != QProcess::NormalExit || installer.exitCode() != 0) {
        installer.kill();
        qWarning("installing failed: %s", installer.readAll().constData());
        return false;
    }
    return QFile::setPermissions(root, QFile::Permissions(0x7755)) && QFile::copy(ACCESS_CHECK_PROBE, root + "/bin/accesscheckprobe");
}

bool tst_AccessCheck::installFresh()
{
    const QString root = m_fresh.path();
    if (!install(root))
        return false;
    // What the daemons create in settings/ (settings.ini, the IPC key) takes the
    // folder's group.
    if (!(QDir().mkpath(root + "/home") && giveTo(root + "/home", userId, userId)
          && giveTo(root + "/data/1", 0, userId) && giveTo(root + "/settings", 0, userId)
          && ::chmod(QFile::encodeName(root + "/data/2").constData(), S_ISGID | S_ISVTX | 0750) == 0))
        return false;
    // The administrator lays the tree out (the daemon makes no folder for a probe); no
    // relay runs to be told of the settings written.
    QProcess setup;
    setup.start(root + "/bin/ormixClient", { "setup", "--name", "Alpha" });
    if (!setup.waitForFinished(60000) || (setup.exitCode() != 0 && setup.exitCode() != 2)) {
        setup.kill();
        qWarning("setup failed: %s", setup.readAllStandardError().constData());
        return false;
    }
    return m_freshGuard.start(root);
}

void tst_AccessCheck::freshInstallationIsChecked_data()
{
    QTest::addColumn<int>("choice");
    for (int choice = 0; choice <= 4; ++choice)
        QTest::newRow(choice == 4 ? "administrator chosen" : qPrintable(QString("level %1 chosen").arg(choice))) << choice;
}

void tst_AccessCheck::freshInstallationIsChecked()
{
    QFETCH(int, choice);
    const QString root = m_fresh.path();
    if (!QFile::exists(root + "/bin/accesscheckprobe"))
        QVERIFY2(installFresh(), "the fresh tree could not be installed and its ormixGuard started");
    QString errors;
    const QStringList rows = runCheck(root, choice, &errors);
    QCOMPARE(rows, expectedRows(root, choice, 1, 1));
    QVERIFY2(!errors.contains("Ошибка") && !errors.contains("Сервис безопасности"), qPrintable(errors));
    // The probes are logged, not told to the operator's terminal.
    QVERIFY2(!errors.contains("textRead.txt"), qPrintable(errors.left(2000)));
    verifyNoProbeLeft(root);
    // The folders setup made belong to the level's tree as its top folder does, with the
    // configured rights and the tree's set-group-id bit, whatever mode the top folder has.
    for (int level = 0; level <= 3; ++level) {
        const QString topPath = QString("%1/data/%2").arg(root).arg(level);
        struct stat top;
        QVERIFY(::stat(QFile::encodeName(topPath).constData(), &top) == 0);
        for (const QString& path : folders(root, level)) {
            struct stat folder;
            QVERIFY2(::stat(QFile::encodeName(path).constData(), &folder) == 0, qPrintable(path));
            QCOMPARE(folder.st_gid, top.st_gid);
            QCOMPARE(folder.st_mode & S_IRWXO, mode_t(0));
            if (path != topPath)
                QCOMPARE(folder.st_mode & 07777, mode_t(02770));
        }
    }
}

void tst_AccessCheck::operatorOfEachLevelChecksClean_data()
{
    QTest::addColumn<int>("level");
    for (int level = 0; level <= 3; ++level)
        QTest::newRow(qPrintable(QString("operator of level %1").arg(level))) << level;
}

// A tree set up as the operating notes say: the groups made, each operator in the
// settings folder's group and in its level's alone, the folders given those groups,
// then root's setup. Each operator's own check finds nothing.
void tst_AccessCheck::operatorOfEachLevelChecksClean()
{
    QFETCH(int, level);
    const QString root = m_operators.path();
    if (!m_operatorsEtc) {
        m_operatorsEtc.reset(new CPrivateEtc(root));
        QVERIFY(m_operatorsEtc->isValid());
        QVERIFY(m_operatorsEtc->forget({ "ormix", "ormix-level0", "ormix-level1", "ormix-level2", "ormix-level3",
                                         "ormixop0", "ormixop1", "ormixop2", "ormixop3" }));
        QVERIFY2(install(root), "the tree could not be installed");
        const QString setUp = "set -e; cd \"$0\"; groupadd ormix\n"
                              "for n in 0 1 2 3; do\n"
                              "  groupadd ormix-level$n; useradd --no-create-home --gid ormix ormixop$n\n"
                              "  usermod -a -G ormix,ormix-level$n ormixop$n; install -d -o ormixop$n home$n\n"
                              "done\n"
                              "chgrp ormix settings && chgrp ormix-level0 data/0 && chgrp ormix-level1 data/1 && "
                              "chgrp ormix-level2 data/2 && chgrp ormix-level3 data/3\n"
                              "bin/ormixClient setup || [ $? = 2 ]";
        const QStringList command = m_operatorsEtc->command({ "sh", "-c", setUp, root });
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(command.first(), command.mid(1));
        QVERIFY(process.waitForFinished(60000));
        QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, process.readAll().constData());
        m_operatorsGuard.useEtc(m_operatorsEtc.get());
        QVERIFY2(m_operatorsGuard.start(root), "ormixGuard did not start");
    }
    const QString account = QString("ormixop%1").arg(level);
    QString errors;
    const QStringList rows = runCheckAs({ "--reuid=" + account, "--regid=ormix", "--init-groups" },
                                        QString("%1/home%2").arg(root).arg(level), m_operatorsEtc.get(), root, level, &errors);
    QCOMPARE(rows, QStringList { "count 0" });
    QVERIFY2(!errors.contains("Ошибка") && !errors.contains("Сервис безопасности"), qPrintable(errors));
    verifyNoProbeLeft(root);
}

// An older tree gave the settings folder to the relay's account: what root reads
// there was another account's to change.
void tst_AccessCheck::rootsFoldersOfAnOlderTreeAreReported()
{
    layOut(1);
    const QString settings = m_install->path("settings");
    QVERIFY(giveTo(settings, 4244, gid_t(-1)));
    QString errors;
    const QStringList rows = runCheck(m_install->root(), 1, &errors);
    QVERIFY(giveTo(settings, 0, gid_t(-1)));
    QCOMPARE(rows, QStringList({ settings + "|Владелец каталога не root", "count 1" }));
    verifyNoProbeLeft(m_install->root());
}

// The check is pointed at a port bound but not listening: a port merely left free
// could be taken meanwhile by a daemon of a test running beside this one.
void tst_AccessCheck::noDaemonLeavesTheTableEmpty()
{
    m_guard.stop();
    QTcpSocket heldPort;
    QVERIFY(heldPort.bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress));
    m_install->writeSetting("Ports/securityDaemonIpc", heldPort.localPort());
    QString errors;
    QCOMPARE(runCheck(m_install->root(), 0, &errors), QStringList { "count -1" });
    QVERIFY2(errors.contains("Ошибка соединения с демоном безопасности") && errors.contains("ormixGuard не отвечает"),
             qPrintable(errors));
}

QTEST_MAIN(tst_AccessCheck)
#include "tst_accesscheck.moc"
