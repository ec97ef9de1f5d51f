// Two workstations set up the way an operator does it by hand: installed trees
// configured with ormixClient commands alone, one of them told of its peer while its
// daemon runs, and a file delivered between them.
#include "cworkstation.h"

#include "filelocks.h"
#include "globalfiles.h"

#include <QTcpSocket>
#include <QtTest>

#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <thread>

namespace {

const int DeliveryTimeout = 90000;

} // namespace

class tst_HandSetup : public QObject
{
    Q_OBJECT

private slots:
    void twoWorkstationsByHandDeliverAFile();

private:
    // Runs the commands on the station; the first failure is the text returned.
    QString configure(const CWorkstation& station, const QList<QStringList>& commands, bool daemonRuns = false);
};

QString tst_HandSetup::configure(const CWorkstation& station, const QList<QStringList>& commands, bool daemonRuns)
{
    for (const QStringList& command : commands) {
        const CWorkstation::ClientRun run = station.client(command);
        // Without a daemon the work is done on disk and the exit code says it was not told.
        if (run.exitCode != 0 && (daemonRuns || run.exitCode != 2))
            return QStringLiteral("%1: %2 %3").arg(command.join(' ')).arg(run.exitCode).arg(run.err);
    }
    return QString();
}

void tst_HandSetup::twoWorkstationsByHandDeliverAFile()
{
    CWorkstation alpha("Alpha");
    CWorkstation beta("Beta");
    QCOMPARE(alpha.install(), QString());
    QCOMPARE(beta.install(), QString());
    for (CWorkstation* station : { &alpha, &beta }) {
        QCOMPARE(configure(*station, { { "setup", "--name", station->name(), "--ipc-port", QString::number(station->ipcPort()) },
                                       { "channel", "ip", "port", QString::number(station->linkPort()) },
                                       { "channel-types", "ip", "on", "modem", "off", "line", "off" } }),
                 QString());
    }
    QCOMPARE(configure(beta, { { "abonent", "add", "Alpha" },
                               { "abonent", "ip", "Alpha", "127.0.0.1", QString::number(alpha.linkPort()) } }),
             QString());
    QVERIFY(beta.start());
    QVERIFY(alpha.start());
    // Alpha learns of Beta while its daemon runs.
    QCOMPARE(configure(alpha,
                       { { "abonent", "add", "Beta" }, { "abonent", "ip", "Beta", "127.0.0.1", QString::number(beta.linkPort()) } },
                       true),
             QString());

    QTemporaryDir files;
    const QString file = files.filePath("Отчет.bin");
    QVERIFY(E2e::writeFile(file, 3 << 20, 5));
    // The README's send comes on the line after the relay's start, while the relay still
    // loads: it holds its lock and its port is closed. It is held there (stopped) as a
    // loaded machine holds it, and let go while the send waits.
    const QByteArray lockPath = QFile::encodeName(alpha.path("run/ormixRelay/instance.lock"));
    const auto lockHeld = [&]() {
        struct stat lock {};
        return ::stat(lockPath.constData(), &lock) == 0 && Platform::hasFlock(lock);
    };
    const auto portOpen = [&]() {
        QTcpSocket probe;
        probe.connectToHost(QStringLiteral("127.0.0.1"), alpha.ipcPort());
        return probe.waitForConnected(1000);
    };
    bool loading = false;
    for (int round = 0; round < 20 && !loading; ++round) {
        QVERIFY(alpha.stop());
        QVERIFY(alpha.launch());
        QVERIFY(E2e::waitFor(lockHeld, DeliveryTimeout, 1));
        QCOMPARE(::kill(pid_t(alpha.pid()), SIGSTOP), 0);
        loading = !portOpen();
        if (!loading)
            QCOMPARE(::kill(pid_t(alpha.pid()), SIGCONT), 0);
    }
    QVERIFY2(loading, "the relay never held its lock with its port closed");
    std::thread letGo([&alpha]() {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ::kill(pid_t(alpha.pid()), SIGCONT);
    });
    CWorkstation::ClientRun sent;
    const QString id = alpha.send({ "Beta" }, { file }, &sent);
    letGo.join();
    QVERIFY2(sent.exitCode == 0 && sent.err.contains(QStringLiteral("Транспорт запускается")),
             qPrintable(sent.out + sent.err));
    QVERIFY2(E2e::waitFor([&]() { return alpha.client({ "status", id }).out.contains(QStringLiteral("Доставлено")); },
                          DeliveryTimeout),
             qPrintable(alpha.daemonLog() + beta.daemonLog()));
    const CWorkstation::ClientRun shown = beta.client({ "input", "show", id });
    QCOMPARE(shown.exitCode, 0);
    const QString input = beta.findMessage("input", id);
    const QString delivered = QDir(input).absoluteFilePath(QStringLiteral("files/Отчет.bin"));
    QVERIFY2(shown.out.contains(delivered), qPrintable(shown.out));
    QCOMPARE(E2e::sha256(delivered), E2e::sha256(file));
    QVERIFY(alpha.stop());
    QVERIFY(beta.stop());
}

QTEST_GUILESS_MAIN(tst_HandSetup)
#include "tst_handsetup.moc"
