// Guards ormixRelay while a message is on the line: a stop by SIGINT or SIGTERM of
// either side ends the daemon within its limit and loses nothing (the transfer
// resumes at the next start and the file arrives whole), and a new abonent list
// announced during the transfer reloads the daemon, which goes on to deliver.

#include "cworkstation.h"

#include "globalfiles.h"

#include <QtTest>

#include <csignal>

namespace {

const int WaitMs = 60000;
// What a stop may take with a transfer running: the channel threads' stop limit and
// the IPC server's, with room for a loaded machine.
const int StopLimitMs = 15000;
// Large enough that the transfer is still running when the test acts on it.
const qint64 FileSize = qint64(96) << 20;

} // namespace

class tst_RelayTransfer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void stopDuringTransfer_data();
    void stopDuringTransfer();
    void reloadDuringTransfer_data();
    void reloadDuringTransfer();

private:
    // Starts both and sends the file from Alpha to Beta; waits until bytes flow.
    void startTransfer();
    bool delivered() const;
    bool arrivedWhole() const;

    std::unique_ptr<CWorkstation> m_alpha;
    std::unique_ptr<CWorkstation> m_beta;
    QString m_file;
    QString m_id;
};

void tst_RelayTransfer::init()
{
    m_alpha = std::make_unique<CWorkstation>(QStringLiteral("Alpha"));
    m_beta = std::make_unique<CWorkstation>(QStringLiteral("Beta"));
    for (CWorkstation* station : { m_alpha.get(), m_beta.get() })
        QCOMPARE(station->install(), QString());
    QCOMPARE(m_alpha->configure({ m_beta->asPeer() }), QString());
    QCOMPARE(m_beta->configure({ m_alpha->asPeer() }), QString());
    m_file = m_alpha->path(QStringLiteral("payload.bin"));
    QVERIFY(E2e::writeFile(m_file, FileSize, 7));
}

void tst_RelayTransfer::cleanup()
{
    m_alpha.reset();
    m_beta.reset();
}

void tst_RelayTransfer::startTransfer()
{
    QVERIFY(m_beta->start());
    QVERIFY(m_alpha->start());
    CWorkstation::ClientRun sent;
    m_id = m_alpha->send({ QStringLiteral("Beta") }, { m_file }, &sent);
    QVERIFY2(!m_id.isEmpty(), qPrintable(sent.out + sent.err));
    // The receiver has the message's folder once the record went over.
    const bool begun = E2e::waitFor(
        [this]() { return !m_beta->findMessage(QStringLiteral("incomplete"), m_id).isEmpty(); }, WaitMs, 20);
    if (!begun)
        qWarning().noquote() << "ormixClient send:\n" << sent.out + sent.err << "\nAlpha's work log:\n"
                             << m_alpha->workLogText() << "\nBeta's work log:\n" << m_beta->workLogText()
                             << m_alpha->daemonLog() << m_beta->daemonLog();
    QVERIFY(begun);
    QVERIFY2(!delivered(), "the transfer ended before the test could act on it");
}

bool tst_RelayTransfer::delivered() const
{
    const QString output = m_alpha->findMessage(QStringLiteral("output"), m_id);
    return !output.isEmpty() && E2e::transmitState(output, Global::filteredName(QStringLiteral("Beta"))) == 1;
}

bool tst_RelayTransfer::arrivedWhole() const
{
    const QString input = m_beta->findMessage(QStringLiteral("input"), m_id);
    return !input.isEmpty()
        && E2e::sha256(input + QStringLiteral("/files/payload.bin")) == E2e::sha256(m_file);
}

void tst_RelayTransfer::stopDuringTransfer_data()
{
    QTest::addColumn<bool>("sender");
    QTest::addColumn<int>("signal");
    QTest::newRow("sender, SIGTERM") << true << SIGTERM;
    QTest::newRow("receiver, SIGINT") << false << SIGINT;
}

void tst_RelayTransfer::stopDuringTransfer()
{
    QFETCH(bool, sender);
    QFETCH(int, signal);
    startTransfer();
    if (QTest::currentTestFailed())
        return;
    CWorkstation& stopped = sender ? *m_alpha : *m_beta;
    ::kill(pid_t(stopped.pid()), signal);
    QVERIFY(E2e::waitFor([&stopped]() { return !stopped.isRunning(); }, StopLimitMs * 2));
    QVERIFY(stopped.stop()); // already ended: only records the exit code
    QCOMPARE(stopped.exitCode(), 0);
    const QString log = stopped.logText();
    QVERIFY(log.contains(QStringLiteral("Транспорт остановлен")));
    // Every thread ended when told: no stop wait gave up on one.
    for (const QString& late : { QStringLiteral("не остановились во"), QStringLiteral("остановить поток IPC"),
                                 QStringLiteral("не завершились вовремя") })
        QVERIFY2(!log.contains(late), qPrintable(late));

    QVERIFY(stopped.start());
    QVERIFY(E2e::waitFor([this]() { return delivered(); }, WaitMs * 2));
    QVERIFY(arrivedWhole());
}

void tst_RelayTransfer::reloadDuringTransfer_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("reloaded"); // the line each load of it logs
    QTest::addColumn<bool>("channelsStop");
    // The daemon stops its channels (and so the transfer), reloads and calls again.
    QTest::newRow("secrecy levels") << "secrecy" << "Количество уровней секретности: 1" << true;
    // Only the abonents are taken anew: the transfer goes on.
    QTest::newRow("abonents") << "abonents" << "Собственный абонент: Alpha" << false;
}

void tst_RelayTransfer::reloadDuringTransfer()
{
    QFETCH(QString, what);
    QFETCH(QString, reloaded);
    QFETCH(bool, channelsStop);
    startTransfer();
    if (QTest::currentTestFailed())
        return;
    const CWorkstation::ClientRun reload = m_alpha->client({ QStringLiteral("reload"), what });
    QCOMPARE(reload.exitCode, 0);
    QVERIFY(E2e::waitFor([&]() { return m_alpha->logText().count(reloaded) == 2; }, WaitMs));
    QVERIFY(m_alpha->isRunning());
    QVERIFY(E2e::waitFor([this]() { return delivered(); }, WaitMs * 2));
    QVERIFY(arrivedWhole());
    QCOMPARE(m_alpha->logText().contains(QStringLiteral("Остановка каналов")), channelsStop);
}

QTEST_GUILESS_MAIN(tst_RelayTransfer)
#include "tst_relaytransfer.moc"
