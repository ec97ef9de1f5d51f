// Two workstations set up the way an operator does it by hand: installed trees
// configured with ormixClient commands alone, one of them told of its peer while its
// daemon runs, and a file delivered between them.
#include "cworkstation.h"

#include "globalfiles.h"

#include <QtTest>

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
    CWorkstation::ClientRun sent;
    const QString id = alpha.send({ "Beta" }, { file }, &sent);
    QVERIFY2(sent.exitCode == 0, qPrintable(sent.out + sent.err));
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
