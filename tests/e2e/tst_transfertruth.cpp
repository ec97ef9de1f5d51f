// What the relays do with a transfer is what the operator is told. A status relayed
// back to the sender of a message gets there once nothing stands in its way any more,
// without a restart of the relay: a sender that was short of room refuses it for a
// while, and a middle box that answers the relay's task frames with error frames of its
// own sets nothing aside (Alpha sends to Gamma through Beta; the status task goes from
// Beta to Alpha). A pause that answers holds the rest of the message on a line of
// bounded pace, or says it came too late.
#include "cframeproxy.h"
#include "clyingpeer.h"
#include "cwireproxy.h"
#include "cworkstation.h"

#include "cpacketerror.h"
#include "cpackettask.h"
#include "global.h"

#include <QStorageInfo>
#include <QtTest>

#include <memory>

namespace {

const int StartTimeout = 60000;
// Calls after a useless connection come every 15 to 30 s (at the least the setting allows).
const int RefusalsTimeout = 180000;
const int ReturnTimeout = 90000;
const int Refusals = 3; // as many as set a task aside for good before

const QString RoomText = QStringLiteral("Недостаточно места для приема задачи изменения статуса сообщения");
const QString SetAsideText = QStringLiteral("не может принять задачу");

bool delivered(const QString& output)
{
    return E2e::statusHistory(output, Global::filteredName(QStringLiteral("Gamma"))).contains(QStringLiteral("3"));
}

} // namespace

class tst_TransferTruth : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void statusWaitsForRoomAtTheSender();
    void injectedErrorsSetNothingAside();
    void pauseHoldsTheRestOnABoundedLine();

private:
    // Alpha, Beta, Gamma installed and configured, Alpha reaching Beta at betaPort and
    // Beta reaching Alpha at alphaPort (0: directly); Alpha's extra settings.
    QString setUp(CWorkstation& alpha, CWorkstation& beta, CWorkstation& gamma, quint16 betaPort = 0,
                  quint16 alphaPort = 0, const QVariantMap& alphaSettings = QVariantMap());
    QString sendToGamma(CWorkstation& alpha);

    QTemporaryDir m_files;
};

void tst_TransferTruth::initTestCase()
{
    QVERIFY(m_files.isValid());
    QVERIFY(E2e::writeFile(m_files.filePath("report.bin"), 20000, 5));
}

QString tst_TransferTruth::setUp(CWorkstation& alpha, CWorkstation& beta, CWorkstation& gamma, quint16 betaPort,
                                quint16 alphaPort, const QVariantMap& alphaSettings)
{
    for (CWorkstation* station : { &alpha, &beta, &gamma }) {
        const QString error = station->install();
        if (!error.isEmpty())
            return error;
    }
    CWorkstation::Peer toBeta = beta.asPeer();
    if (betaPort)
        toBeta.port = betaPort;
    CWorkstation::Peer toAlpha = alpha.asPeer();
    if (alphaPort)
        toAlpha.port = alphaPort;
    QString error = alpha.configure({ toBeta, gamma.asPeer("Beta") }, alphaSettings);
    if (error.isEmpty())
        error = beta.configure({ toAlpha, gamma.asPeer() });
    if (error.isEmpty())
        error = gamma.configure({ beta.asPeer(), alpha.asPeer("Beta") });
    for (CWorkstation* station : { &gamma, &beta, &alpha }) {
        if (error.isEmpty() && !station->start(StartTimeout))
            error = station->name() + QStringLiteral(" did not start");
    }
    return error;
}

QString tst_TransferTruth::sendToGamma(CWorkstation& alpha)
{
    const QString id = alpha.send({ "Gamma" }, { m_files.filePath("report.bin") });
    return id.isEmpty() ? QString() : alpha.findMessage("output", id);
}

// Alpha's tree lies on a memory disk smaller than the largest free-space buffer, so it
// refuses the status for want of room; Beta offers it on every later connection. Then
// Alpha gets room (a smaller buffer, taken at its next start): the status arrives at
// Beta's next call, Beta running all along.
void tst_TransferTruth::statusWaitsForRoomAtTheSender()
{
    const int bufferMiB = 32768;
    const QStorageInfo memoryDisk(QStringLiteral("/dev/shm"));
    if (!memoryDisk.isValid() || memoryDisk.bytesAvailable() >= qint64(bufferMiB) << 20)
        QSKIP("needs /dev/shm with less than 32 GiB free");
    QTemporaryDir root(QStringLiteral("/dev/shm/ormix-statusreturn-XXXXXX"));
    QVERIFY(root.isValid());
    CWorkstation alpha("Alpha", root.path());
    CWorkstation beta("Beta");
    CWorkstation gamma("Gamma");
    QCOMPARE(setUp(alpha, beta, gamma, 0, 0, { { "Details/transportProtocolFreeSpaceBuffer", bufferMiB } }), QString());
    const QString output = sendToGamma(alpha);
    QVERIFY(!output.isEmpty());
    QVERIFY2(E2e::waitFor([&]() { return alpha.workLogText().count(RoomText) >= Refusals; },
                          RefusalsTimeout),
             qPrintable(alpha.workLogText().right(3000)));
    QVERIFY(!delivered(output));
    QVERIFY(!beta.workLogText().contains(SetAsideText));

    QVERIFY(alpha.stop());
    alpha.writeSetting(QStringLiteral("Details/transportProtocolFreeSpaceBuffer"), 0);
    QVERIFY(alpha.start(StartTimeout));
    QVERIFY2(E2e::waitFor([&]() { return delivered(output); }, ReturnTimeout), qPrintable(beta.workLogText().right(3000)));
}

// The line between Alpha and Beta drops Beta's task frames and answers each with an
// error frame that says Alpha can never take the task. No check covers those frames:
// Beta sets nothing aside, and the status arrives once the line lets it through.
void tst_TransferTruth::injectedErrorsSetNothingAside()
{
    CWorkstation alpha("Alpha");
    CWorkstation beta("Beta");
    CWorkstation gamma("Gamma");
    CFrameFault fault;
    CPacketError error;
    error.whileReceiving = true;
    error.forGood = true;
    fault.answer(QStringLiteral("Beta"), CPacketTask::Type, 1, Refusals, CLyingPeer::frameOf(error));
    CFrameProxy toBeta(beta.linkPort(), "Alpha", "Beta", &fault);
    CFrameProxy toAlpha(alpha.linkPort(), "Beta", "Alpha", &fault);
    QCOMPARE(setUp(alpha, beta, gamma, toBeta.port(), toAlpha.port()), QString());
    const QString output = sendToGamma(alpha);
    QVERIFY(!output.isEmpty());
    QVERIFY2(E2e::waitFor([&]() { return fault.fired(); }, RefusalsTimeout), qPrintable(beta.workLogText().right(3000)));
    QVERIFY2(E2e::waitFor([&]() { return delivered(output); }, ReturnTimeout), qPrintable(beta.workLogText().right(3000)));
    QVERIFY(!beta.workLogText().contains(SetAsideText));
}

// Alpha's line gives 4 KiB a tick of 50 ms. Once pause answers 0, nothing more of the
// message crosses the line but what was on it, until resume (the relay does not wait
// for its next periodic check).
void tst_TransferTruth::pauseHoldsTheRestOnABoundedLine()
{
    CWorkstation alpha("Alpha");
    CWorkstation beta("Beta");
    QCOMPARE(alpha.install(), QString());
    QCOMPARE(beta.install(), QString());
    CWireProxy line(beta.linkPort());
    CWorkstation::Peer toBeta = beta.asPeer();
    toBeta.port = line.port();
    // The periodic checks of a sending connection come seldom: the pause must not wait for them.
    QCOMPARE(alpha.configure({ toBeta }, { { "Details/transportProtocolInterval", 50 },
                                           { "Details/transportProtocolNewMessagesCheckInterval", 10000 } }),
             QString());
    // Beta's calls find nobody: the message goes on Alpha's call, over the bounded line,
    // not on a call of Beta's that Alpha answers at once.
    CWorkstation::Peer toAlpha = alpha.asPeer();
    toAlpha.port = freePort();
    QCOMPARE(beta.configure({ toAlpha }), QString());
    const CWorkstation::ClientRun paced = alpha.client({ "channel", "ip", "block-size", "4" });
    QVERIFY2(paced.exitCode == 0 || paced.exitCode == 2, qPrintable(paced.out + paced.err)); // 2: no daemon yet
    QVERIFY(beta.start(StartTimeout) && alpha.start(StartTimeout));
    const QString file = m_files.filePath("long.bin");
    QVERIFY(E2e::writeFile(file, 2 << 20, 11));
    const QString id = alpha.send({ "Beta" }, { file });
    QVERIFY(!id.isEmpty());
    const QString output = alpha.findMessage("output", id);
    QVERIFY2(E2e::waitFor([&]() { return line.bytesForward() > 256 * 1024; }, ReturnTimeout), qPrintable(alpha.workLogText()));

    const CWorkstation::ClientRun paused = alpha.client({ "pause", id });
    const qint64 atAnswer = line.bytesForward();
    const auto isDelivered = [&]() { return E2e::transmitState(output, Global::filteredName("Beta")) == 1; };
    // At 256 KiB of 2 MiB on a line of 80 KiB/s the message is far from whole at Beta:
    // only 0 is right.
    QVERIFY2(paused.exitCode == 0, qPrintable(QStringLiteral("%1: %2%3").arg(paused.exitCode).arg(paused.out, paused.err)));
    // Beta hears the reset that ends the transfer once what was on the line before it is through.
    QVERIFY2(E2e::waitFor([&]() { return beta.workLogText().contains(QStringLiteral("командой сброса передачи")); },
                          ReturnTimeout),
             qPrintable(alpha.workLogText().right(3000) + beta.workLogText().right(3000)));
    // Ahead of the pause's answer at most a part and the frames that end the transfer.
    QVERIFY2(line.bytesForward() - atAnswer < 64 * 1024, qPrintable(QString::number(line.bytesForward() - atAnswer)));
    QVERIFY(!isDelivered());
    QVERIFY(alpha.client({ "status", id }).out.contains(QStringLiteral("приостановлена")));
    QCOMPARE(alpha.client({ "resume", id }).exitCode, 0);
    QVERIFY2(E2e::waitFor(isDelivered, ReturnTimeout), qPrintable(alpha.workLogText().right(3000)));
    QCOMPARE(E2e::sha256(beta.findMessage("input", id) + "/files/long.bin"), E2e::sha256(file));
}

QTEST_GUILESS_MAIN(tst_TransferTruth)
#include "tst_transfertruth.moc"
