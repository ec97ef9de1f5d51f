// Guards ormixRelay as a program: the exit codes of a start that cannot go on (1, 2,
// 128), the "init" run that only records the installation, a stop by SIGINT or SIGTERM
// within its limit, the warning for a missing secrecy.conf, and ormixClient served by
// the real daemon, its full reload and its stop request included.

#include "cabonentsmodel.h"
#include "cchildprocess.h"
#include "csecrecymodel.h"
#include "ctask.h"
#include "ctaskwarning.h"
#include "ctestinstallation.h"
#include "ctransportipcclient.h"
#include "ctransportipcpackets.h"
#include "freeport.h"
#include "globalpaths.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <csignal>
#include <memory>

namespace {

// Each test slot runs the relay binary against a throwaway installation tree and judges it by its
// exit code, by its log and by what it answers on its IPC port. QtTest calls init before each slot
// and each data row, and cleanup after it, so every case gets its own tree, free port, abonent
// list and secrecy file. startRelay launches the copied binary, waitListening polls until the port
// accepts, and client runs ormixClient against the same root. Tests that end the relay themselves
// leave nothing for cleanup to kill.
const int WaitMs = 15000;

// Outcome of one ormixClient run: exitCode stays -1 when the client timed out or crashed, and out
// holds its standard output followed by its standard error.
struct Run
{
    int exitCode = -1;
    QString out;
};

} // namespace

class tst_OrmixRelay : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void startFailures_data();
    void startFailures();
    void initRecordsTheInstallation();
    void stopsOnSignal_data();
    void stopsOnSignal();
    void missingSecrecyLevelsAreWarned();
    void servesOrmixClient();

private:
    void writeSecrecy(int levels) const;
    void startRelay(const QStringList& arguments = { QStringLiteral("dev") });
    bool waitListening() const;
    Run client(const QStringList& arguments) const;
    QStringList interfaceTasks() const;

    // m_tree owns the temporary installation and m_relay the daemon under test; cleanup resets the
    // relay first, so the daemon is gone before its tree is.
    std::unique_ptr<CTestInstallation> m_tree;
    std::unique_ptr<CChildProcess> m_relay;
    // Chosen afresh in every init and written to Ports/transportIpc, which both waitListening and
    // the IPC client connect to.
    quint16 m_port = 0;
};

void tst_OrmixRelay::init()
{
    m_tree = std::make_unique<CTestInstallation>();
    QVERIFY(QDir().mkpath(m_tree->binDir()));
    // startRelay runs this copy inside the tree, not the binary at its build path.
    QVERIFY(QFile::copy(QStringLiteral(ORMIX_RELAY_PATH), m_tree->path(QStringLiteral("bin/ormixRelay"))));
    m_port = freePort();
    m_tree->writeSetting(QStringLiteral("Ports/transportIpc"), m_port);
    m_tree->writeSetting(QStringLiteral("Details/transportChannelsStartDelay"), 0);
    CAbonentsModel directory;
    // loadAbonents and saveAbonents report success with an empty string; the fresh list then gets
    // one Direct abonent, Beta, which servesOrmixClient sends to.
    QVERIFY(directory.loadAbonents().isEmpty());
    directory.addAbonent(QStringLiteral("Beta"), CAbonentsModel::Direct, QString(), {}, QString());
    QCOMPARE(directory.saveAbonents(), QString());
    // One secrecy level by default; the "level" row of startFailures rewrites it with two so that
    // level 1 exists.
    writeSecrecy(1);
}

void tst_OrmixRelay::cleanup()
{
    // Only a relay still running is killed; waitForFinished bounds the wait at WaitMs.
    if (m_relay && m_relay->state() != QProcess::NotRunning) {
        m_relay->kill();
        m_relay->waitForFinished(WaitMs);
    }
    m_relay.reset();
    m_tree.reset();
}

void tst_OrmixRelay::writeSecrecy(int levels) const
{
    CSecrecyModel model;
    QStringList names;
    // Builds names for levels 0 to levels-1, so writeSecrecy(2) saves two levels; save signals
    // success with an empty string.
    for (int level = 0; level < levels; ++level)
        names.append(QStringLiteral("Уровень %1").arg(level));
    model.fromList(names);
    QVERIFY(model.save().isEmpty());
}

void tst_OrmixRelay::startRelay(const QStringList& arguments)
{
    m_relay = std::make_unique<CChildProcess>();
    // The relay's standard error goes straight to the test's output; the tests read the relay's
    // log through logText instead.
    m_relay->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_relay->start(m_tree->path(QStringLiteral("bin/ormixRelay")), arguments);
    // A failing QVERIFY here only returns from startRelay, so its caller goes on with m_relay
    // already set.
    QVERIFY(m_relay->waitForStarted(WaitMs));
}

bool tst_OrmixRelay::waitListening() const
{
    QElapsedTimer clock;
    clock.start();
    // Each try uses a fresh socket with a 200 ms connect limit and a 50 ms pause after it. The
    // loop stops early once the relay has exited, so a relay that ends with code 2 yields false at
    // once instead of after 15 s.
    while (clock.elapsed() < WaitMs && m_relay->state() == QProcess::Running) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, m_port);
        if (probe.waitForConnected(200))
            return true;
        QThread::msleep(50);
    }
    return false;
}

Run tst_OrmixRelay::client(const QStringList& arguments) const
{
    QProcess process;
    // --root points ormixClient at the same tree, so it reads the same settings and port as the
    // relay.
    process.start(QStringLiteral(ORMIX_CLIENT_PATH), QStringList { "--root", m_tree->root() } + arguments);
    Run result;
    // On a timeout the client is killed and the Run comes back with exitCode -1 and empty output.
    if (!process.waitForFinished(WaitMs)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    // A crash also maps to -1, so every exitCode == 0 check fails for it and prints the collected
    // output.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // The two streams are joined one after the other, not interleaved.
    result.out = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
    return result;
}

QStringList tst_OrmixRelay::interfaceTasks() const
{
    // Only regular *.task files of the level-0 interface folder, sorted by name.
    return Global::tasksToInterfaceDir(0).entryList({ QStringLiteral("*.task") }, QDir::Files, QDir::Name);
}

void tst_OrmixRelay::startFailures_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("logLine");
    // Each row names the fault startFailures sets up, the exit code expected and a log fragment;
    // the level row's %1 is filled with the blocked path.
    QTest::newRow("journals cannot be opened") << "journals" << 1 << "Не удалось открыть базу данных. Завершение работы.";
    QTest::newRow("IPC port taken") << "port" << 2 << "Не удалось запустить";
    QTest::newRow("data folder of a level") << "level" << 128 << "Ошибка доступа к каталогу '%1'. Завершение работы.";
}

void tst_OrmixRelay::startFailures()
{
    QFETCH(QString, fault);
    QFETCH(int, exitCode);
    QFETCH(QString, logLine);
    // Declared outside the branches, so in the "port" row it keeps the port bound until the relay
    // has ended.
    QTcpServer squatter;
    if (fault == QLatin1String("journals")) {
        // A folder where each level's database should be.
        for (int level = 0; level <= 3; ++level)
            QVERIFY(QDir().mkpath(Global::journalsFilePath(level)));
    } else if (fault == QLatin1String("port")) {
        QVERIFY(squatter.listen(QHostAddress::LocalHost, m_port));
    } else {
        // Two levels make level 1 exist. A plain file is then created where its data folder
        // belongs; blocker closes at the end of this block, but the file stays on disk.
        writeSecrecy(2);
        QVERIFY(QDir().mkpath(Global::dataDir().absolutePath()));
        QFile blocker(Global::levelDataDir(1).absolutePath());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        logLine = logLine.arg(Global::levelDataDir(1).absolutePath());
    }
    startRelay();
    QVERIFY(m_relay->waitForFinished(WaitMs));
    QCOMPARE(m_relay->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_relay->exitCode(), exitCode);
    // On failure the message shows the last 2000 characters of the log.
    QVERIFY2(m_tree->logText().contains(logLine), qPrintable(m_tree->logText().right(2000)));
}

// Exactly "init": one installation record per level, an end with 0 and no IPC port.
void tst_OrmixRelay::initRecordsTheInstallation()
{
    // The data folders of all four levels exist before the run.
    for (int level = 0; level <= 3; ++level)
        QVERIFY(QDir().mkpath(Global::levelDataDir(level).absolutePath()));
    startRelay({ QStringLiteral("init"), QStringLiteral("dev") });
    QVERIFY(m_relay->waitForFinished(WaitMs));
    QCOMPARE(m_relay->exitCode(), 0);
    const QString log = m_tree->logText();
    QVERIFY(log.contains(QStringLiteral("Добавление записи в журнал об установке")));
    // The absence of the transport start line shows that init ended without starting to serve.
    QVERIFY(!log.contains(QStringLiteral("Запуск транспорта")));
    for (int level = 0; level <= 3; ++level) {
        int rows = 0;
        {
            // The connection and the query live in this inner scope, so both are destroyed before
            // removeDatabase drops the named connection "check".
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
            db.setDatabaseName(Global::journalsFilePath(level));
            QVERIFY(db.open());
            QSqlQuery query(QStringLiteral("SELECT count(*) FROM userActions"), db);
            QVERIFY(query.next());
            rows = query.value(0).toInt();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("check"));
        // Exactly one userActions row in each level's journal.
        QCOMPARE(rows, 1);
    }
}

void tst_OrmixRelay::stopsOnSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGINT") << SIGINT;
    QTest::newRow("SIGTERM") << SIGTERM;
}

void tst_OrmixRelay::stopsOnSignal()
{
    QFETCH(int, signal);
    startRelay();
    // The signal is sent only once the relay accepts connections, so it hits a fully started
    // daemon.
    QVERIFY(waitListening());
    ::kill(pid_t(m_relay->processId()), signal);
    QVERIFY(m_relay->waitForFinished(WaitMs));
    QCOMPARE(m_relay->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_relay->exitCode(), 0);
    const QString log = m_tree->logText();
    QVERIFY(log.contains(QStringLiteral("Получена команда остановки транспорта")));
    QVERIFY(log.contains(QStringLiteral("Транспорт остановлен")));
    // A prompt stop is one where no wait had to give up on a thread.
    for (const char* gaveUp : { "не завершились вовремя", "не остановились вовремя", "Транспорт не остановился за" })
        QVERIFY2(!log.contains(QString::fromUtf8(gaveUp)), gaveUp);
}

// Without levels every message would be refused: the operator hears why.
void tst_OrmixRelay::missingSecrecyLevelsAreWarned()
{
    // QVERIFY also proves that init had written the file.
    QVERIFY(QFile::remove(Global::secrecyFilePath()));
    startRelay();
    QVERIFY(waitListening());
    // The tree has no channel plug-ins, which may be warned of too, at its own time.
    int levelWarnings = 0;
    // Every task in the folder must be a Warning, and exactly one of them may begin with the
    // secrecy-levels text.
    for (const QString& name : interfaceTasks()) {
        QString error;
        const std::unique_ptr<CTask> task = CTask::load(Global::tasksToInterfaceDir(0).absoluteFilePath(name), &error);
        QVERIFY2(task, qPrintable(error));
        QCOMPARE(int(task->type()), int(CTask::Warning));
        if (static_cast<CTaskWarning*>(task.get())->text.startsWith(QStringLiteral("Не удалось загрузить уровни секретности.")))
            ++levelWarnings;
    }
    QCOMPARE(levelWarnings, 1);
    // Nor does the daemon take a message of a level it does not serve from its client.
    const QString folder = Global::outputMessagesDir(0).absoluteFilePath(QStringLiteral("00000001"));
    QVERIFY(QDir().mkpath(folder));
    CTransportIpcClient ipc;
    // The client connects and completes the handshake as "test", the name the expected refusal
    // line carries.
    QCOMPARE(ipc.connectToDaemon(m_port, WaitMs), CTransportIpcClient::Ok);
    QCOMPARE(ipc.handshake(QStringLiteral("test"), QString(), WaitMs), CTransportIpcClient::Ok);
    CPacketNewMessage notice;
    notice.dirType = 2;
    notice.dirPath = folder;
    ipc.send(notice);
    const QString refusal = QStringLiteral("Уведомление о новом сообщении '%1' клиента test отклонено").arg(folder);
    // The refusal arrives asynchronously, so the log is polled for up to WaitMs.
    QTRY_VERIFY_WITH_TIMEOUT(m_tree->logText().contains(refusal), WaitMs);
    ::kill(pid_t(m_relay->processId()), SIGTERM);
    QVERIFY(m_relay->waitForFinished(WaitMs));
}

// The client's message reaches the manager, a new abonent list reloads the daemon
// while it keeps serving, and the client's stop request ends it with 0.
void tst_OrmixRelay::servesOrmixClient()
{
    QFile attachment(m_tree->path(QStringLiteral("report.txt")));
    QVERIFY(attachment.open(QIODevice::WriteOnly));
    attachment.write("quarterly report\n");
    attachment.close();
    m_tree->writeSetting(QStringLiteral("Debug/ipcTransport"), true); // the notices' log lines
    startRelay();
    QVERIFY(waitListening());

    // Beta is the abonent that init saved.
    const Run sent = client({ "send", "--to", "Beta", attachment.fileName() });
    QVERIFY2(sent.exitCode == 0, qPrintable(sent.out));
    QTRY_VERIFY_WITH_TIMEOUT(m_tree->logText().contains(QStringLiteral("Получено уведомление о новом")), WaitMs);

    const Run reload = client({ "reload", "abonents" });
    QVERIFY2(reload.exitCode == 0, qPrintable(reload.out));
    // The own-abonent line is logged once at start and once more after the reload, so a count of 2
    // proves the reload happened.
    QTRY_COMPARE_WITH_TIMEOUT(m_tree->logText().count(QStringLiteral("Собственный абонент: ")), 2, WaitMs);
    // The daemon still answers a query after the reload.
    const Run channels = client({ "channels" });
    QVERIFY2(channels.exitCode == 0, qPrintable(channels.out));

    const Run stop = client({ "stop" });
    QVERIFY2(stop.exitCode == 0, qPrintable(stop.out));
    // The client's stop must end the relay with exit code 0 and the stopped line.
    QVERIFY(m_relay->waitForFinished(WaitMs));
    QCOMPARE(m_relay->exitCode(), 0);
    QVERIFY(m_tree->logText().contains(QStringLiteral("Транспорт остановлен")));
}

// Runs the tests under a QCoreApplication; the .moc include is needed because the Q_OBJECT class
// is defined in this .cpp.
QTEST_GUILESS_MAIN(tst_OrmixRelay)
#include "tst_ormixrelay.moc"
