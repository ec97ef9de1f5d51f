// Guards ormixRoute, the route command of the route editor: its printed layout (the
// contract with the editor's model), the persistent table, which root takes only from
// a file of its own, argument checking, and the kernel step, which runs only inside a
// network namespace of its own.
#include "ctestinstallation.h"

#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The relay's account and its group, which owned the settings folder in an older tree.
const uint RelayUser = 4244;
// The relay's group id, used together with RelayUser when planting files.
const uint RelayGroup = 4245;
// 65534 owns the hard link's target here, a user other than root and the relay.
const uint Nobody = 65534;

// Writes the bytes, then sets owner and mode; it returns false if the open, a full write, chown or
// chmod fails. The group gets the same number as the owner, and chown needs root, which only
// tableNotRootsOwnIsRefused has.
bool writeOwned(const QString& path, const QByteArray& bytes, uint owner, mode_t mode)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    const QByteArray name = QFile::encodeName(path);
    return ::chown(name.constData(), owner, owner) == 0 && ::chmod(name.constData(), mode) == 0;
}

} // namespace

// init gives each test a new tree with its own copy of the program, and each run starts it as a
// separate process.
class tst_OrmixRoute : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void printWithoutPersistentRoutes();
    void addReplaceAndDeleteKeepThePersistentTable();
    void refusedCommands_data();
    void refusedCommands();
    void damagedTableIsNotOverwritten();
    void tableNotRootsOwnIsRefused_data();
    void tableNotRootsOwnIsRefused();
    void zeroPaddedOctetsAreDecimal();
    void errorsAreUtf8InTheCLocale();
    void kernelTableInNamespace();

private:
    struct Run
    {
        // code stays -1 when the run did not finish in time.
        int code = -1;
        QByteArray output;
        QByteArray errors;
    };
    // The default argument is evaluated at each call, so the environment includes variables set by
    // qputenv in init.
    Run run(const QStringList& arguments,
            const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) const;
    QByteArray persistentFile() const;

    std::unique_ptr<CTestInstallation> m_install;
    QString m_program;
};

void tst_OrmixRoute::init()
{
    m_install.reset(new CTestInstallation);
    m_program = m_install->binDir() + "/ormixRoute";
    // The program under test is copied into this tree's bin folder and run from there.
    QVERIFY(QFile::copy(ORMIX_ROUTE_PROGRAM, m_program));
    // The kernel step is off for every test; kernelTableInNamespace alone unsets this, inside its
    // own network namespace.
    qputenv("ORMIX_ROUTE_KERNEL", "off");
}

tst_OrmixRoute::Run tst_OrmixRoute::run(const QStringList& arguments, const QProcessEnvironment& environment) const
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(m_program, arguments);
    Run result;
    // After 10 seconds the process is killed and reaped. The result keeps code -1 and empty
    // output, which fails whatever compare follows.
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.code = process.exitCode();
    result.output = process.readAllStandardOutput();
    result.errors = process.readAllStandardError();
    return result;
}

QByteArray tst_OrmixRoute::persistentFile() const
{
    // An absent table reads as empty, so isEmpty also passes when the file was never made.
    QFile file(m_install->path("settings/persistentRoutes.conf"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void tst_OrmixRoute::printWithoutPersistentRoutes()
{
    const Run print = run({ "print" });
    QCOMPARE(print.code, 0);
    // Every rule is 75 equals signs.
    const QByteArray rule(75, '=');
    // Lines end in CR LF throughout; removing every CR LF must leave no bare LF.
    QVERIFY(print.output.startsWith(rule + "\r\nIPv4 Route Table\r\n" + rule + "\r\nActive Routes:\r\n"));
    // With no table the persistent section shows None.
    QVERIFY(print.output.endsWith(rule + "\r\nPersistent Routes:\r\n  None\r\n" + rule + "\r\n\r\n"));
    QVERIFY(!QByteArray(print.output).replace("\r\n", "").contains('\n'));
}

void tst_OrmixRoute::addReplaceAndDeleteKeepThePersistentTable()
{
    // Verbs and keywords are taken in either case.
    QCOMPARE(run({ "-p", "ADD", "10.0.0.0", "MASK", "255.0.0.0", "192.168.1.1" }).code, 0);
    QCOMPARE(run({ "-p", "add", "172.16.0.0", "mask", "255.240.0.0", "192.168.1.254", "METRIC", "5" }).code, 0);
    QCOMPARE(run({ "-p", "ADD", "10.0.0.0", "MASK", "255.0.0.0", "192.168.1.2" }).code, 0);
    // Each line holds network, mask, gateway and metric; a metric not given is stored as 0.
    QCOMPARE(persistentFile(), QByteArray("10.0.0.0 255.0.0.0 192.168.1.2 0\n172.16.0.0 255.240.0.0 192.168.1.254 5\n"));
    // Every user's route editor lists the routes (all users are in the settings folder's
    // group); no user changes them.
    QCOMPARE(QFileInfo(m_install->path("settings/persistentRoutes.conf")).permissions() & 0xF0FF,
             QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    // A stored metric 0 prints as Default, and the columns are right-aligned to fixed widths.
    const Run print = run({ "print" });
    QVERIFY(print.output.endsWith("Persistent Routes:\r\n"
                                  "  Network Address          Netmask  Gateway Address  Metric\r\n"
                                  "         10.0.0.0        255.0.0.0      192.168.1.2 Default\r\n"
                                  "       172.16.0.0      255.240.0.0    192.168.1.254       5\r\n"
                                  + QByteArray(75, '=') + "\r\n\r\n"));
    // DELETE without -p still takes the route out of the persistent table.
    QCOMPARE(run({ "DELETE", "10.0.0.0" }).code, 0);
    QCOMPARE(persistentFile(), QByteArray("172.16.0.0 255.240.0.0 192.168.1.254 5\n"));
    // A second DELETE of the same route fails with code 1 and names the route.
    const Run again = run({ "DELETE", "10.0.0.0" });
    QCOMPARE(again.code, 1);
    QCOMPARE(QString::fromUtf8(again.errors), QString("Маршрут 10.0.0.0 не найден\n"));
}

void tst_OrmixRoute::refusedCommands_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    // Code 2 marks a malformed command line: no verb, an unknown verb or a missing MASK keyword.
    // Code 1 marks a well-formed command with a bad value.
    QTest::newRow("no verb") << QStringList() << 2;
    QTest::newRow("unknown verb") << QStringList { "CHANGE" } << 2;
    QTest::newRow("ADD without MASK") << QStringList { "-p", "ADD", "10.0.0.0", "255.0.0.0", "1.1.1.1" } << 2;
    QTest::newRow("short address") << QStringList { "-p", "ADD", "10.0", "MASK", "255.0.0.0", "1.1.1.1" } << 1;
    QTest::newRow("mask with holes") << QStringList { "-p", "ADD", "10.0.0.0", "MASK", "255.0.255.0", "1.1.1.1" } << 1;
    QTest::newRow("network outside its mask")
        << QStringList { "-p", "ADD", "10.1.0.0", "MASK", "255.0.0.0", "1.1.1.1" } << 1;
    QTest::newRow("gateway option") << QStringList { "-p", "ADD", "10.0.0.0", "MASK", "255.0.0.0", "-v" } << 1;
    // An explicit metric 0 is refused, although 0 in the file stands for Default.
    QTest::newRow("metric zero")
        << QStringList { "-p", "ADD", "10.0.0.0", "MASK", "255.0.0.0", "1.1.1.1", "METRIC", "0" } << 1;
    QTest::newRow("DELETE of no address") << QStringList { "DELETE", "default" } << 1;
}

void tst_OrmixRoute::refusedCommands()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    const Run result = run(arguments);
    QCOMPARE(result.code, code);
    // Each refusal writes its reason to standard error, prints nothing to standard output and
    // leaves no table behind.
    QVERIFY(!result.errors.isEmpty());
    QVERIFY(result.output.isEmpty());
    QVERIFY(persistentFile().isEmpty());
}

void tst_OrmixRoute::damagedTableIsNotOverwritten()
{
    // The first line is a route; the second is not.
    const QByteArray damaged = "10.0.0.0 255.0.0.0 192.168.1.1 0\n10.0.0.0 garbage\n";
    QFile file(m_install->path("settings/persistentRoutes.conf"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(damaged);
    file.close();
    const Run add = run({ "-p", "ADD", "172.16.0.0", "MASK", "255.240.0.0", "192.168.1.254" });
    QCOMPARE(add.code, 1);
    // Named by number: what the file holds is not shown (it may be no table at all).
    QVERIFY2(add.errors.contains("с номерами 2: это не маршруты"), add.errors.constData());
    // The bad line's own text is not echoed.
    QVERIFY(!add.errors.contains("garbage"));
    // The refused ADD leaves the damaged file unchanged byte for byte.
    QCOMPARE(persistentFile(), damaged);
    const Run print = run({ "print" });
    QCOMPARE(print.code, 0);
    // print still exits 0 and lists the good route.
    QVERIFY(print.output.contains("10.0.0.0        255.0.0.0      192.168.1.1"));
}

void tst_OrmixRoute::tableNotRootsOwnIsRefused_data()
{
    QTest::addColumn<QString>("plant"); // run by the relay's account in the settings folder
    QTest::addColumn<QString>("why");
    // Each row pairs a shell command run in the settings folder with the reason the program must
    // give for refusing what that command made.
    QTest::newRow("link to a missing file") << "ln -s ../secret/missing.conf persistentRoutes.conf"
                                            << "на его месте символьная ссылка";
    QTest::newRow("link to root's secret file") << "ln -s ../secret/shadow persistentRoutes.conf"
                                                << "на его месте символьная ссылка";
    QTest::newRow("pipe") << "mkfifo persistentRoutes.conf" << "это не обычный файл";
    QTest::newRow("hard link to another user's file") << "ln ../secret/nobodys.conf persistentRoutes.conf"
                                                      << "у файла есть другие имена";
    // A plain file owned by the relay is refused by its owner's number, here 4244.
    QTest::newRow("the relay's own file") << "printf '10.99.0.0 255.255.0.0 192.168.1.1 0\\n' > persistentRoutes.conf"
                                          << QString("файл принадлежит %1, а не root").arg(RelayUser);
}

// What the relay's account could put at the table's name while it owned the settings
// folder: root takes no route from it at boot or for a change, shows none of its bytes
// (the route editor shows what the command says), waits on no pipe, and leaves it as
// it is.
void tst_OrmixRoute::tableNotRootsOwnIsRefused()
{
    QFETCH(QString, plant);
    QFETCH(QString, why);
    // Planting as another account needs root and setpriv; without them the test is skipped.
    if (geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
        QSKIP("needs root and setpriv to plant files as the relay's account");
    const QString settings = m_install->path("settings");
    // 0755 on the tree root lets the relay's account reach the settings folder. The next step
    // gives it ownership of that folder so it can make entries there.
    QVERIFY(::chmod(QFile::encodeName(m_install->root()).constData(), 0755) == 0);
    QVERIFY(::chown(QFile::encodeName(settings).constData(), RelayUser, RelayGroup) == 0);
    QVERIFY(QDir(m_install->root()).mkdir("secret"));
    QVERIFY(::chmod(QFile::encodeName(m_install->path("secret")).constData(), 0755) == 0);
    // secret/shadow is root's 0600 file and the target of one link. nobodys.conf is another user's
    // 0666 file, the target of the hard link and of the DELETE below.
    QVERIFY(writeOwned(m_install->path("secret/shadow"), "root:SECRET-SHADOW-HASH:19000:0:99999:7:::\n", 0, 0600));
    QVERIFY(writeOwned(m_install->path("secret/nobodys.conf"), "10.98.0.0 255.255.0.0 192.168.1.1 0\n", Nobody, 0666));
    QProcess planter;
    planter.setWorkingDirectory(settings);
    // setpriv switches real and effective user and group to the relay's and drops supplementary
    // groups before sh runs the plant.
    planter.start("setpriv", { QString("--reuid=%1").arg(RelayUser), QString("--regid=%1").arg(RelayGroup),
                               "--clear-groups", "sh", "-c", plant });
    QVERIFY(planter.waitForFinished(10000));
    QVERIFY2(planter.exitCode() == 0, planter.readAllStandardError().constData());
    const QString table = m_install->path("settings/persistentRoutes.conf");
    struct stat planted {};
    // lstat records the planted entry itself, not a link's target, for comparison after the
    // commands.
    QVERIFY(::lstat(QFile::encodeName(table).constData(), &planted) == 0);

    // print, apply, a persistent ADD and a DELETE of the victim's route must each refuse with code
    // 1 and give the reason.
    for (const QStringList& command : QList<QStringList> { { "print" }, { "apply" },
                                                            { "-p", "ADD", "10.0.0.0", "MASK", "255.0.0.0", "192.168.1.1" },
                                                            { "DELETE", "10.98.0.0" } }) {
        const Run result = run(command);
        const QString shown = QString::fromUtf8(result.output + result.errors);
        QVERIFY2(result.code == 1, qPrintable(command.join(' ') + ": " + shown));
        QVERIFY2(shown.contains(QString("Файл %1 не прочитан: %2").arg(table, why)), qPrintable(shown));
        // No byte of either secret file or of the relay's own route may show in standard output or
        // error. That includes 10.98, which the DELETE was given as its argument.
        for (const char* secret : { "SECRET", "10.98", "10.99" })
            QVERIFY2(!shown.contains(secret), qPrintable(command.join(' ') + ": " + shown));
    }
    struct stat after {};
    QVERIFY(::lstat(QFile::encodeName(table).constData(), &after) == 0);
    // The same inode, type, mode and owner show the planted entry was neither replaced nor
    // changed.
    QVERIFY(after.st_ino == planted.st_ino && after.st_mode == planted.st_mode && after.st_uid == planted.st_uid);
    QFile victim(m_install->path("secret/nobodys.conf"));
    QVERIFY(victim.open(QIODevice::ReadOnly));
    // The victim's content is unchanged, so nothing was written through the hard link.
    QCOMPARE(victim.readAll(), QByteArray("10.98.0.0 255.255.0.0 192.168.1.1 0\n"));
}

// "010" typed into the route editor is ten, not the octal eight.
void tst_OrmixRoute::zeroPaddedOctetsAreDecimal()
{
    // Octets with leading zeros in network, mask and gateway are read in base ten and stored
    // without the zeros.
    QCOMPARE(run({ "-p", "ADD", "10.0.010.0", "MASK", "255.255.255.000", "192.000.002.254" }).code, 0);
    QCOMPARE(persistentFile(), QByteArray("10.0.10.0 255.255.255.0 192.0.2.254 0\n"));
    QCOMPARE(run({ "DELETE", "010.000.010.000" }).code, 0);
    QCOMPARE(persistentFile(), QByteArray());
}

// Started from a root shell without LANG, the command still speaks UTF-8, which the
// route editor reads.
void tst_OrmixRoute::errorsAreUtf8InTheCLocale()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // With LC_ALL=C and every other locale variable removed, the program inherits no UTF-8 locale.
    for (const char* name : { "LANG", "LANGUAGE", "LC_CTYPE", "LC_MESSAGES" })
        environment.remove(name);
    environment.insert("LC_ALL", "C");
    const Run refused = run({ "-p", "ADD", "10.1.0.0", "MASK", "255.0.0.0", "1.1.1.1" }, environment);
    QCOMPARE(refused.code, 1);
    // The message still decodes from UTF-8 to the expected text.
    QCOMPARE(QString::fromUtf8(refused.errors), QString("Адрес сети 10.1.0.0 не соответствует маске 255.0.0.0\n"));
}

void tst_OrmixRoute::kernelTableInNamespace()
{
    // unshare -n true succeeds only where this process may make a network namespace; otherwise the
    // test is skipped.
    if (QProcess::execute("unshare", { "-n", "true" }) != 0)
        QSKIP("no network namespace of our own here (needs root and unshare)");
    // Only here does the kernel step run, inside the new namespace, so the host's routes are not
    // touched.
    qunsetenv("ORMIX_ROUTE_KERNEL");
    QFile file(m_install->path("settings/persistentRoutes.conf"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // A route already in the persistent table, for apply to put into the kernel.
    file.write("10.78.0.0 255.255.0.0 192.168.77.3 0\n");
    file.close();
    const QString script = "ip link set lo up && ip addr add 192.168.77.1/24 dev lo"
                           " && \"$0\" -p ADD 10.77.0.0 MASK 255.255.0.0 192.168.77.2 METRIC 7"
                           " && \"$0\" apply && ip -4 route show && echo --- && \"$0\" print && echo ---"
                           " && \"$0\" DELETE 10.77.0.0 && ip -4 route show";
    QProcess process;
    process.start("unshare", { "-n", "sh", "-c", script, m_program });
    QVERIFY(process.waitForFinished(20000));
    const QString output = QString::fromUtf8(process.readAllStandardOutput());
    QVERIFY2(process.exitCode() == 0, qPrintable(output + process.readAllStandardError()));
    // Splitting on the --- lines gives the kernel table after apply, the print output, and the
    // kernel table after DELETE.
    const QStringList parts = output.split("---\n");
    QCOMPARE(parts.size(), 3);
    // After ADD and apply the kernel holds both routes, the added one with metric 7.
    QVERIFY2(parts[0].contains("10.77.0.0/16 via 192.168.77.2 dev lo metric 7"), qPrintable(parts[0]));
    QVERIFY2(parts[0].contains("10.78.0.0/16 via 192.168.77.3 dev lo"), qPrintable(parts[0]));
    // print shows the active route with interface lo and metric 7 in fixed columns, ending in CR
    // LF.
    QVERIFY2(parts[1].contains("        10.77.0.0      255.255.0.0     192.168.77.2              lo      7\r\n"),
             qPrintable(parts[1]));
    QVERIFY(!parts[2].contains("10.77.0.0"));
    QVERIFY(parts[2].contains("10.78.0.0/16"));
    QCOMPARE(persistentFile(), QByteArray("10.78.0.0 255.255.0.0 192.168.77.3 0\n"));
}

QTEST_MAIN(tst_OrmixRoute)
#include "tst_ormixroute.moc"
