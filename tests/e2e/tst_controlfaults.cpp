// A noisy line that changes one frame between two daemons, or between a sender and the
// transit station that relays its message: whichever packet it hits, whichever station
// sent it, a message its sender counts as delivered ("Доставлено") is at its receiver
// byte for byte, every message ends delivered, nothing is kept or delivered twice, the
// relay's status task reaches the sender, and no daemon stops or hangs. The line may
// also make a station's card claim another release and drop the hash checks after it,
// which must never make the other side take that station's packets unchecked. A case
// whose change never crossed the line is run again with a new message, and fails when
// it never does. The random choices print their seed; ORMIX_CONTROL_FAULTS_SEED=<seed>
// replays them. Cases run side by side, each set of stations taking its cases in turn.
#include "cframeproxy.h"
#include "cworkstation.h"

#include "cbasepacketdisconnect.h"
#include "cbasepackethashcheck.h"
#include "cbasepacketping.h"
#include "cormixmessage.h"
#include "cpacketchallenge.h"
#include "cpacketinfo.h"
#include "cpacketkeyproof.h"
#include "cpacketmessage.h"
#include "cpacketmessageattach.h"
#include "cpacketmessageattachrequest.h"
#include "cpacketmessageattachresponse.h"
#include "cpacketmessagesendingrequest.h"
#include "cpacketmessagesendingresponse.h"
#include "cpacketmessagetransitinfo.h"
#include "cpacketmessagetransitinfoconfirmation.h"
#include "cpacketnothingtosend.h"
#include "cpackettask.h"
#include "cpackettaskconfirmation.h"
#include "cpacketversion.h"
#include "globalfiles.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QThread>
#include <QtEndian>
#include <QtTest>

#include <memory>

namespace {

const int CaseTimeout = 120000;
// Each check dropped after a card costs a connection and the call after a useless one
// (Details/transportUselessReconnectTimeout, 30 s at the least).
const int DroppedCheckTimeout = 40000;
const int QuietTimeout = 30000;
const int QuietFor = 300;
const int RowWait = 5000;
const int AttachSize = 12 * 1024;
const int LongAttachSize = 192 * 1024; // more parts than the default count between checks
const int LengthSize = 4;
const int MaxAttempts = 3; // messages sent before a change that never crossed the line fails
// Two attachments of one size whose names differ in one bit.
const QString FirstAttach = QStringLiteral("x_0.bin");
const QString SecondAttach = QStringLiteral("x_1.bin");

enum Scenario {
    Direct, // Alpha sends to Beta
    Relayed // Alpha sends to Gamma through Beta; the fault is on the line Alpha-Beta
};

struct FaultCase
{
    QString name;
    Scenario scenario = Direct;
    QString sender; // whose frame is changed: "Alpha" or "Beta"; empty: either's
    quint16 type = 0;
    CFrameFault::Change change;
    // With a change of the type or without, the sender's card changed into another
    // release's and its next checks dropped: that many.
    int checksDropped = -1; // -1: the card is left alone
    // Of each attachment: a longer one has the periodic checks cover its parts.
    int attachSize = AttachSize;
};

const char* typeName(quint16 type)
{
    switch (type) {
    case CBasePacketDisconnect::Type: return "CBasePacketDisconnect";
    case CBasePacketHashCheck::Type: return "CBasePacketHashCheck";
    case CBasePacketPing::Type: return "CBasePacketPing";
    case CPacketVersion::Type: return "CPacketVersion";
    case CPacketInfo::Type: return "CPacketInfo";
    case CPacketNothingToSend::Type: return "CPacketNothingToSend";
    case CPacketMessageSendingRequest::Type: return "CPacketMessageSendingRequest";
    case CPacketMessageSendingResponse::Type: return "CPacketMessageSendingResponse";
    case CPacketMessage::Type: return "CPacketMessage";
    case CPacketMessageTransitInfo::Type: return "CPacketMessageTransitInfo";
    case CPacketMessageTransitInfoConfirmation::Type: return "CPacketMessageTransitInfoConfirmation";
    case CPacketMessageAttachRequest::Type: return "CPacketMessageAttachRequest";
    case CPacketMessageAttachResponse::Type: return "CPacketMessageAttachResponse";
    case CPacketMessageAttach::Type: return "CPacketMessageAttach";
    case CPacketTask::Type: return "CPacketTask";
    case CPacketTaskConfirmation::Type: return "CPacketTaskConfirmation";
    case CPacketChallenge::Type: return "CPacketChallenge";
    case CPacketKeyProof::Type: return "CPacketKeyProof";
    default: return "unknown";
    }
}

// One bit of the card's second text, its last character's lowest: a card of this release
// then says neither this release nor the previous one.
QByteArray changeCardText(const QByteArray& frame)
{
    const int textEnd = frame.size() - 4; // before the silence limit
    return CFrameFault::flipBit(textEnd - 1, 0)(frame);
}

// The frame with its packet decoded, changed and written back, of the same length.
template <typename Packet>
CFrameFault::Change rewrite(const std::function<void(Packet&)>& change)
{
    return [change](const QByteArray& frame) {
        Packet packet;
        QDataStream in(frame.mid(LengthSize + 2));
        in.setVersion(CPacket::StreamVersion);
        packet.fromDataStream(in);
        change(packet);
        QByteArray payload;
        QDataStream out(&payload, QIODevice::WriteOnly);
        out.setVersion(CPacket::StreamVersion);
        packet.toDataStream(out);
        return frame.left(LengthSize + 2) + payload;
    };
}

QByteArray content(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    for (char& byte : bytes)
        byte = char(random.bounded(256));
    return bytes;
}

bool linkTree(const QString& from, const QString& to)
{
    QProcess copy;
    copy.start(QStringLiteral("cp"), { "-al", from + QStringLiteral("/."), to });
    return copy.waitForFinished(60000) && copy.exitStatus() == QProcess::NormalExit && copy.exitCode() == 0;
}

// The stations of one scenario and the line Alpha-Beta, a frame proxy for each way it
// is called. Takes its cases one after another; poll() moves on without waiting.
class CLane
{
public:
    CLane(Scenario scenario, const QVariantMap& settings)
        : m_scenario(scenario)
        , m_settings(settings)
        , m_alpha("Alpha")
        , m_beta("Beta")
    {
        if (scenario == Relayed)
            m_gamma = std::make_unique<CWorkstation>("Gamma");
    }

    QString setUp(const QString& tree)
    {
        for (CWorkstation* station : stations()) {
            if (!linkTree(tree, station->root()))
                return QStringLiteral("cannot lay out the tree of ") + station->name();
        }
        m_toBeta = std::make_unique<CFrameProxy>(m_beta.linkPort(), "Alpha", "Beta", &m_fault);
        m_toAlpha = std::make_unique<CFrameProxy>(m_alpha.linkPort(), "Beta", "Alpha", &m_fault);
        CWorkstation::Peer beta = m_beta.asPeer();
        beta.port = m_toBeta->port();
        CWorkstation::Peer alpha = m_alpha.asPeer();
        alpha.port = m_toAlpha->port();
        QString error;
        if (m_gamma) {
            error = m_alpha.configure({ beta, m_gamma->asPeer("Beta") }, m_settings);
            if (error.isEmpty())
                error = m_beta.configure({ alpha, m_gamma->asPeer() }, m_settings);
            if (error.isEmpty())
                error = m_gamma->configure({ m_beta.asPeer(), m_alpha.asPeer("Beta") }, m_settings);
        } else {
            error = m_alpha.configure({ beta }, m_settings);
            if (error.isEmpty())
                error = m_beta.configure({ alpha }, m_settings);
        }
        for (CWorkstation* station : stations()) {
            if (error.isEmpty() && !station->start())
                error = QStringLiteral("%1 did not start").arg(station->name());
        }
        return error;
    }

    void queue(const FaultCase& faultCase) { m_cases << faultCase; }
    bool busy() const { return m_next < m_cases.size() || m_phase != Idle; }
    const QStringList& failures() const { return m_failures; }
    const QStringList& notes() const { return m_notes; }

    void poll()
    {
        if (m_phase == Idle && m_next < m_cases.size())
            begin();
        if (!allRunning()) {
            fail(QStringLiteral("a daemon stopped"));
            m_next = m_cases.size();
            return;
        }
        if (m_phase == Quieting)
            sendWhenQuiet();
        else if (m_phase == Delivering)
            checkDelivery();
        else if (m_phase == Settling && quiet())
            settle();
    }

    // The daemons end at their stop in time: none hangs.
    void finish()
    {
        for (CWorkstation* station : stations()) {
            if (!station->stop())
                m_failures << QStringLiteral("%1 did not end at its stop").arg(station->name());
        }
    }

private:
    enum Phase { Idle, Quieting, Delivering, Settling };

    QList<CWorkstation*> stations()
    {
        QList<CWorkstation*> all{ &m_alpha, &m_beta };
        if (m_gamma)
            all << m_gamma.get();
        return all;
    }

    CWorkstation& receiver() { return m_gamma ? *m_gamma : m_beta; }
    QString receiverName() { return Global::filteredName(receiver().name()); }

    bool allRunning()
    {
        const QList<CWorkstation*> all = stations();
        return std::all_of(all.begin(), all.end(), [](CWorkstation* station) { return station->isRunning(); });
    }

    const FaultCase& current() const { return m_cases.at(m_next - 1); }

    void arm(const FaultCase& faultCase)
    {
        m_fault.arm(faultCase.sender, faultCase.type, 1, faultCase.change);
        if (faultCase.checksDropped < 0)
            return;
        m_fault.add(faultCase.sender, CPacketInfo::Type, 1, 1, changeCardText);
        if (faultCase.checksDropped > 0)
            m_fault.add(faultCase.sender, CBasePacketHashCheck::Type, 1, faultCase.checksDropped, CFrameFault::drop());
    }

    // Every station runs this release: a line that has one take another for the previous
    // release, whose packets go unchecked, is logged so.
    int peersTakenForPrevious()
    {
        static const QRegularExpression previous(QStringLiteral("\\(прежняя версия\\)|работает на прежней версии"));
        int count = 0;
        for (CWorkstation* station : stations()) {
            QRegularExpressionMatchIterator found = previous.globalMatch(station->daemonLog(1 << 30));
            for (; found.hasNext(); found.next())
                ++count;
        }
        return count;
    }

    void begin()
    {
        ++m_next;
        m_attempt = 0;
        m_takenForPrevious = peersTakenForPrevious();
        m_phase = Quieting;
        m_clock.start();
        m_quiet.invalidate();
    }

    // No connection on the line for a moment, or waited long enough for it.
    bool quiet()
    {
        if (m_toBeta->activeConnections() != 0 || m_toAlpha->activeConnections() != 0) {
            m_quiet.invalidate();
            return m_clock.hasExpired(QuietTimeout);
        }
        if (!m_quiet.isValid())
            m_quiet.start();
        return m_quiet.hasExpired(QuietFor);
    }

    // Every call of the case's message is a new connection: its greeting is there to change.
    void sendWhenQuiet()
    {
        if (!quiet())
            return;
        if (m_attempt == 0)
            arm(current());
        const QDir files(QDir(m_alpha.root()).filePath(QStringLiteral("case%1-%2").arg(m_next).arg(m_attempt)));
        files.mkpath(QStringLiteral("."));
        m_files.clear();
        for (const QString& name : { FirstAttach, SecondAttach }) {
            const QString path = files.filePath(name);
            QFile file(path);
            const int size = current().attachSize;
            if (!file.open(QIODevice::WriteOnly) || file.write(content(size, qHash(path))) != size) {
                fail(QStringLiteral("cannot write ") + path);
                return;
            }
            m_files << path;
        }
        m_id = m_alpha.send({ receiver().name() }, m_files);
        m_output = m_alpha.findMessage("output", m_id);
        if (m_id.isEmpty() || m_output.isEmpty()) {
            fail(QStringLiteral("the message was not sent"));
            return;
        }
        m_phase = Delivering;
        m_clock.start();
    }

    // Delivered: the sender has the receiver's status; a relay has passed on what it had.
    bool delivered()
    {
        if (!E2e::statusHistory(m_output, receiverName()).contains(QStringLiteral("3")))
            return false;
        return !m_gamma || (m_beta.taskFiles("toTransport").isEmpty() && m_beta.findMessage("transit", m_id).isEmpty());
    }

    void checkDelivery()
    {
        if (!delivered()) {
            if (m_clock.hasExpired(CaseTimeout + qMax(0, current().checksDropped) * DroppedCheckTimeout))
                fail(QStringLiteral("not delivered in time; the sender's statuses: %1")
                         .arg(E2e::statusHistory(m_output, receiverName()).join(QStringLiteral(", "))));
            return;
        }
        // The connections end under the fault too: their pings and goodbyes are on the line.
        m_phase = Settling;
        m_clock.start();
        m_quiet.invalidate();
    }

    // A change the line never made is tried with another message.
    void settle()
    {
        verify();
        if (m_phase != Idle && peersTakenForPrevious() != m_takenForPrevious)
            fail(QStringLiteral("a station took its peer for one of the previous release"));
        if (m_phase == Idle || m_fault.fired()) {
            m_phase = Idle;
            return;
        }
        if (++m_attempt == MaxAttempts) {
            fail(QStringLiteral("the line never carried the frames to change in %1 messages").arg(MaxAttempts));
            return;
        }
        m_notes << QStringLiteral("%1: the line did not carry the frames to change yet, another message").arg(current().name);
        m_phase = Quieting;
        m_clock.start();
        m_quiet.invalidate();
    }

    void verify()
    {
        QStringList copies;
        for (const QString& folder : receiver().messageFolders("input")) {
            if (folderHolds(folder))
                copies << folder;
        }
        if (copies.size() != 1) {
            fail(QStringLiteral("%1 copies at the receiver").arg(copies.size()));
            return;
        }
        const QString input = copies.first();
        for (const QString& file : qAsConst(m_files)) {
            if (E2e::sha256(input + "/files/" + QFileInfo(file).fileName()) != E2e::sha256(file)) {
                fail(QStringLiteral("%1 differs at the receiver").arg(QFileInfo(file).fileName()));
                return;
            }
        }
        const QStringList statuses = E2e::statusHistory(m_output, receiverName());
        if (statuses.count(QStringLiteral("3")) != 1)
            fail(QStringLiteral("the sender's statuses: %1").arg(statuses.join(QStringLiteral(", "))));
        // The row waits a moment for a commit shared with later messages; the line is quiet.
        const QString count = QStringLiteral("SELECT COUNT(*) FROM inputMessages WHERE messageId = ?");
        QDeadlineTimer deadline(RowWait);
        int rows = 0;
        while ((rows = receiver().journalRows(count, { m_id }).value(0).value(0).toInt()) == 0 && !deadline.hasExpired())
            QThread::msleep(20);
        if (rows != 1)
            fail(QStringLiteral("the receiver's journal holds the message %1 times").arg(rows));
    }

    bool folderHolds(const QString& folder)
    {
        COrmixMessage message;
        return message.load(QDir(folder)).isEmpty() && message.messageId == m_id;
    }

    void fail(const QString& what)
    {
        m_failures << QStringLiteral("%1: %2 (message %3)%4%5")
                          .arg(current().name, what, m_id, m_alpha.daemonLog(3000), receiver().daemonLog(3000));
        m_phase = Idle;
    }

    const Scenario m_scenario;
    const QVariantMap m_settings;
    CWorkstation m_alpha;
    CWorkstation m_beta;
    std::unique_ptr<CWorkstation> m_gamma;
    CFrameFault m_fault;
    std::unique_ptr<CFrameProxy> m_toBeta;
    std::unique_ptr<CFrameProxy> m_toAlpha;
    QList<FaultCase> m_cases;
    int m_next = 0;
    int m_attempt = 0; // messages sent for the case before this one
    int m_takenForPrevious = 0; // lines saying so before the case
    Phase m_phase = Idle;
    QElapsedTimer m_clock;
    QElapsedTimer m_quiet;
    QString m_id;
    QString m_output;
    QStringList m_files;
    QStringList m_failures;
    QStringList m_notes;
};

// What each station sends on the line Alpha-Beta while Alpha's message crosses it; the
// end of an idle connection (CBasePacketDisconnect) comes from either.
QList<quint16> typesSent(Scenario scenario, const QString& sender)
{
    QList<quint16> types{ CBasePacketHashCheck::Type, CBasePacketPing::Type, CPacketVersion::Type, CPacketInfo::Type,
                          CPacketChallenge::Type, CPacketKeyProof::Type, CPacketNothingToSend::Type };
    if (sender == QLatin1String("Alpha"))
        types << CPacketMessageSendingRequest::Type << CPacketMessage::Type << CPacketMessageTransitInfo::Type
              << CPacketMessageAttachRequest::Type << CPacketMessageAttach::Type;
    else
        types << CPacketMessageSendingResponse::Type << CPacketMessageTransitInfoConfirmation::Type
              << CPacketMessageAttachResponse::Type;
    if (scenario == Relayed)
        types << (sender == QLatin1String("Alpha") ? CPacketTaskConfirmation::Type : CPacketTask::Type);
    return types;
}

} // namespace

class tst_ControlFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void faultsOfTheIssue();
    void everyPacketType();
    void cardOfAnotherRelease();

private:
    // Runs the cases side by side on that many sets of stations of each scenario.
    void run(const QList<FaultCase>& cases, int lanesPerScenario, const QVariantMap& settings);

    QTemporaryDir m_installed;
    QString m_tree;
    quint32 m_seed = 0;
};

void tst_ControlFaults::initTestCase()
{
    m_seed = E2e::runSeed("ORMIX_CONTROL_FAULTS_SEED");
    qInfo("seed %u: ORMIX_CONTROL_FAULTS_SEED=%u replays the random pass", m_seed, m_seed);
    // One tree installed, and linked into each station's: the stations write only
    // beside the programs, never into them.
    m_tree = qEnvironmentVariable("ORMIX_E2E_INSTALLED");
    if (!m_tree.isEmpty())
        return;
    QVERIFY(m_installed.isValid());
    QProcess installer;
    installer.setProcessChannelMode(QProcess::MergedChannels);
    installer.start(QStringLiteral("cmake"), { "--install", ORMIX_BUILD_DIR, "--prefix", m_installed.path() });
    QVERIFY(installer.waitForFinished(120000));
    QVERIFY2(installer.exitCode() == 0, installer.readAll().constData());
    m_tree = m_installed.path();
}

void tst_ControlFaults::run(const QList<FaultCase>& cases, int lanesPerScenario, const QVariantMap& settings)
{
    std::vector<std::unique_ptr<CLane>> lanes;
    for (Scenario scenario : { Direct, Relayed }) {
        QList<FaultCase> own;
        for (const FaultCase& faultCase : cases) {
            if (faultCase.scenario == scenario)
                own << faultCase;
        }
        const int count = qMin(lanesPerScenario, int(own.size()));
        for (int index = 0; index < count; ++index) {
            lanes.push_back(std::make_unique<CLane>(scenario, settings));
            for (int next = index; next < own.size(); next += count)
                lanes.back()->queue(own.at(next));
        }
    }
    for (const auto& lane : lanes)
        QCOMPARE(lane->setUp(m_tree), QString());
    for (bool busy = true; busy;) {
        busy = false;
        for (const auto& lane : lanes) {
            lane->poll();
            busy = busy || lane->busy();
        }
        QTest::qWait(50);
    }
    QStringList failures;
    for (const auto& lane : lanes) {
        lane->finish();
        failures << lane->failures();
        for (const QString& note : lane->notes())
            qInfo("%s", qPrintable(note));
    }
    // The logs of each failure first, one line at a time, then what failed.
    QStringList summary;
    for (const QString& failure : qAsConst(failures)) {
        const QStringList lines = failure.split(QRegularExpression(QStringLiteral("\r?\n")));
        for (const QString& line : lines.mid(1))
            qInfo("%s", qPrintable(line));
        summary << lines.first();
    }
    QVERIFY2(failures.isEmpty(), qPrintable(summary.join(QStringLiteral("\n"))));
}

// The faults the issue met, each of which made a sender count a delivery that did not
// happen, or lose its message for good.
void tst_ControlFaults::faultsOfTheIssue()
{
    const QList<FaultCase> cases{
        { "+256 in the position of Beta's attachment answer", Direct, "Beta", CPacketMessageAttachResponse::Type,
          rewrite<CPacketMessageAttachResponse>([](CPacketMessageAttachResponse& answer) { answer.position += 256; }) },
        { "Beta's attachment answer names the other attachment, of the same size", Direct, "Beta",
          CPacketMessageAttachResponse::Type, rewrite<CPacketMessageAttachResponse>([](CPacketMessageAttachResponse& answer) {
              answer.name = answer.name == FirstAttach ? SecondAttach : FirstAttach;
          }) },
        { "one bit of the receiver's name in Alpha's transit information", Direct, "Alpha", CPacketMessageTransitInfo::Type,
          rewrite<CPacketMessageTransitInfo>([](CPacketMessageTransitInfo& transit) {
              QString& name = transit.receivers.first();
              name[name.size() - 1] = QChar(name.at(name.size() - 1).unicode() ^ 2);
          }) },
        { "as_input cleared in Beta's confirmation", Direct, "Beta", CPacketMessageTransitInfoConfirmation::Type,
          rewrite<CPacketMessageTransitInfoConfirmation>([](CPacketMessageTransitInfoConfirmation& confirmation) {
              confirmation.asInput = false;
          }) },
        { "the last byte of the status task Beta relays to Alpha", Relayed, "Beta", CPacketTask::Type, CFrameFault::flipBodyBit(-1) },
        // Alpha must not take Beta for the previous release, and then its packets unchecked.
        { "Beta's card of another release, its first 3 checks dropped, its attachment answer names the other attachment",
          Direct, "Beta", CPacketMessageAttachResponse::Type,
          rewrite<CPacketMessageAttachResponse>([](CPacketMessageAttachResponse& answer) {
              if (answer.name == FirstAttach)
                  answer.name = SecondAttach;
          }),
          3, LongAttachSize },
        { "Beta's card of another release, its first 4 checks dropped, as_input cleared in its confirmation", Direct, "Beta",
          CPacketMessageTransitInfoConfirmation::Type,
          rewrite<CPacketMessageTransitInfoConfirmation>([](CPacketMessageTransitInfoConfirmation& confirmation) {
              confirmation.asInput = false;
          }),
          4, LongAttachSize },
        { "Beta's card of another release, the check after it dropped", Direct, "Beta", CPacketInfo::Type, CFrameFault::Change(), 1 },
    };
    run(cases, 3, { { "blockSizeKb", 4 } });
}

void tst_ControlFaults::everyPacketType()
{
    QList<FaultCase> cases;
    QRandomGenerator random(m_seed);
    for (Scenario scenario : { Direct, Relayed }) {
        for (const QString& sender : { QStringLiteral("Alpha"), QStringLiteral("Beta"), QString() }) {
            const QList<quint16> types = sender.isEmpty() ? QList<quint16>{ CBasePacketDisconnect::Type } : typesSent(scenario, sender);
            for (quint16 type : types) {
                const QString where = QStringLiteral("%1 %2 from %3")
                                          .arg(scenario == Direct ? "direct," : "relayed,", typeName(type),
                                               sender.isEmpty() ? QStringLiteral("either") : sender);
                cases.append({ where + QStringLiteral(", its last bit"), scenario, sender, type, CFrameFault::flipBodyBit(-1) });
                const quint64 bit = random.generate64();
                const CFrameFault::Change anyBit = [bit](const QByteArray& frame) {
                    const qint64 bodyBits = qint64(frame.size() - LengthSize) * 8;
                    return CFrameFault::flipBodyBit(qint64(bit % quint64(bodyBits)))(frame);
                };
                cases.append({ where + QStringLiteral(", a bit drawn from %1").arg(bit), scenario, sender, type, anyBit });
            }
        }
    }
    // Checks between the parts too, pings while both sides idle.
    run(cases, 8,
        { { "blockSizeKb", 4 },
          { "Details/transportProtocolHashCheckCount", 4 },
          { "Details/transportProtocolSilentTimeout", 2 },
          { "Details/transportProtocolNothingToSendTimeout", 1500 } });
}

// Each dropped check after a card costs a connection and the wait for the next call, so
// each run takes, for each scenario, 1 to 5 dropped checks with a sender and a type drawn
// for each count; they change from seed to seed.
void tst_ControlFaults::cardOfAnotherRelease()
{
    QList<FaultCase> cases;
    QRandomGenerator random(m_seed ^ 0x5eed);
    for (Scenario scenario : { Direct, Relayed }) {
        for (int dropped = 1; dropped <= 5; ++dropped) {
            const QString sender = random.bounded(2) ? QStringLiteral("Alpha") : QStringLiteral("Beta");
            const QList<quint16> types = typesSent(scenario, sender);
            const quint16 type = types.at(int(random.bounded(types.size())));
            cases.append({ QStringLiteral("%1 %2 from %3, its last bit, the sender's card of another release and its next %4 checks dropped")
                               .arg(scenario == Direct ? "direct," : "relayed,", typeName(type), sender)
                               .arg(dropped),
                           scenario, sender, type, CFrameFault::flipBodyBit(-1), dropped });
        }
    }
    run(cases, 5,
        { { "blockSizeKb", 4 },
          { "Details/transportProtocolHashCheckCount", 4 },
          { "Details/transportProtocolSilentTimeout", 2 },
          { "Details/transportProtocolNothingToSendTimeout", 1500 } });
}

QTEST_GUILESS_MAIN(tst_ControlFaults)
#include "tst_controlfaults.moc"
