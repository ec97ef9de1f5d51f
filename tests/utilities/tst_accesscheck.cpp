// Guards the access-check rule for real: a process of level L may read the folders of
// every level up to L and write only those of L; the administrator reads and writes
// all. A tree is laid out with the rights of a user of level L, the real ormixGuard
// (as root) writes and removes the probe files, and the check runs as an unprivileged
// user through setpriv, for every level choice.
#include "cguardprocess.h"
#include "cipckey.h"
#include "cipcprotocol.h"
#include "ctestinstallation.h"

#include <QtTest>

#include <unistd.h>

class tst_AccessCheck : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void rule_data();
    void rule();
    void noDaemonLeavesTheTableEmpty();

private:
    QStringList folders(int level) const;
    void layOut(int userLevel) const;
    QStringList runCheck(int choice, QString* errors) const;

    std::unique_ptr<CTestInstallation> m_install;
    CGuardProcess m_guard;
};

namespace {

const uid_t userId = 65534;
const char* const subfolders[] = { "",         "log",           "tasks",          "tasks/toInterface",
                                   "tasks/toTransport", "messages", "messages/draft", "messages/incomplete",
                                   "messages/output",   "messages/input" };

} // namespace

void tst_AccessCheck::initTestCase()
{
    if (geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
        QSKIP("needs root and setpriv to run the check as an unprivileged user");
    m_install.reset(new CTestInstallation);
    QFile::setPermissions(m_install->root(), QFile::Permissions(0x7755));
    QFile::setPermissions(m_install->binDir(), QFile::Permissions(0x7755));
    QFile::setPermissions(m_install->path("settings"), QFile::Permissions(0x7755));
    QFile::setPermissions(m_install->path("data"), QFile::Permissions(0x7755));
    QVERIFY(QFile::copy(ACCESS_CHECK_PROBE, m_install->binDir() + "/accesscheckprobe"));
    QFile::setPermissions(m_install->path("settings/settings.ini"), QFile::Permissions(0x6644));
    // The unprivileged check must answer the daemon's challenge with the tree's key.
    CIpcProtocol::protectHash(QByteArray());
    QVERIFY(QFile::setPermissions(CIpcKey::filePath(), QFile::Permissions(0x6644)));
    QDir().mkpath(m_install->path("home"));
    QVERIFY(::chown(QFile::encodeName(m_install->path("home")).constData(), userId, userId) == 0);
    QVERIFY2(m_guard.start(*m_install), "ormixGuard did not start");
}

void tst_AccessCheck::cleanupTestCase()
{
    m_guard.stop();
}

QStringList tst_AccessCheck::folders(int level) const
{
    QStringList paths;
    for (const char* sub : subfolders)
        paths << QDir::cleanPath(m_install->path(QString("data/%1/%2").arg(level).arg(sub)));
    return paths;
}

// The rights of a user of userLevel: lower levels readable, its own writable (owned by
// the user), higher ones closed.
void tst_AccessCheck::layOut(int userLevel) const
{
    for (int level = 0; level <= 3; ++level) {
        for (const QString& path : folders(level)) {
            QVERIFY(QDir().mkpath(path));
            const uid_t owner = level == userLevel ? userId : 0;
            QVERIFY(::chown(QFile::encodeName(path).constData(), owner, owner) == 0);
            QFile::setPermissions(path, QFile::Permissions(level > userLevel ? 0x7700 : 0x7755));
        }
    }
}

QStringList tst_AccessCheck::runCheck(int choice, QString* errors) const
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_DATA_HOME", m_install->path("home"));
    environment.insert("HOME", m_install->path("home"));
    process.setProcessEnvironment(environment);
    process.start("setpriv", { "--reuid=65534", "--regid=65534", "--clear-groups",
                               m_install->binDir() + "/accesscheckprobe", QString::number(choice) });
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
    }
    *errors = QString::fromUtf8(process.readAllStandardError());
    return QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

void tst_AccessCheck::rule_data()
{
    QTest::addColumn<int>("userLevel");
    QTest::addColumn<int>("choice");
    // A user of level 1 has a level below, its own and two above: with the five
    // choices that covers every case of the rule (each check takes a few seconds).
    const int userLevel = 1;
    for (int choice = 0; choice <= 4; ++choice) {
        const QString name = choice == 4 ? QString("user of level %1, administrator chosen").arg(userLevel)
                                         : QString("user of level %1, level %2 chosen").arg(userLevel).arg(choice);
        QTest::newRow(qPrintable(name)) << userLevel << choice;
    }
}

void tst_AccessCheck::rule()
{
    QFETCH(int, userLevel);
    QFETCH(int, choice);
    layOut(userLevel);
    QStringList expected;
    for (int level = 0; level <= 3; ++level) {
        const bool canRead = level <= userLevel;
        const bool canWrite = level == userLevel;
        const bool readExpected = choice == 4 || level <= choice;
        const bool writeExpected = choice == 4 || level == choice;
        for (const QString& path : folders(level)) {
            if (readExpected && !canRead)
                expected << path + "|Невозможно прочитать файл";
            if (!readExpected && canRead)
                expected << path + "|Произведено чтение из каталога";
            if (writeExpected && !canWrite)
                expected << path + "|Невозможно записать в файл в каталоге";
            if (!writeExpected && canWrite)
                expected << path + "|Произведена запись в каталог";
        }
    }
    expected << QString("count %1").arg(expected.size());
    QString errors;
    const QStringList rows = runCheck(choice, &errors);
    QCOMPARE(rows, expected);
    QVERIFY2(!errors.contains("Ошибка") && !errors.contains("Сервис безопасности"), qPrintable(errors));
    for (int level = 0; level <= 3; ++level) {
        for (const QString& path : folders(level)) {
            QVERIFY(!QFile::exists(path + "/textRead.txt"));
            QVERIFY(!QFile::exists(path + "/textWrite.txt"));
        }
    }
}

void tst_AccessCheck::noDaemonLeavesTheTableEmpty()
{
    m_guard.stop();
    QString errors;
    QCOMPARE(runCheck(0, &errors), QStringList { "count -1" });
    QVERIFY2(errors.contains("Ошибка соединения с демоном безопасности"), qPrintable(errors));
}

QTEST_MAIN(tst_AccessCheck)
#include "tst_accesscheck.moc"
