// Guards the receiving direction of the transport protocol against a peer scripted frame
// by frame: the offer checks in their order, the record and attachments with resumption
// by file size, only by the peer a part came from and only of bytes a hash check
// covered, hostile records, the placing of a complete message into "input/",
// "transit/" or both, repeated receptions, failures that must answer the peer, and a
// disk that fills up while parts arrive.
#include "../../store/cjournalfixture.h"
#include "_ctransportipcproxy.h"
#include "cabonentreleases.h"
#include "cinputloader.h"
#include "cmessagestatuses.h"
#include "cmessagestatusmodel.h"
#include "cpacketerror.h"
#include "cpacketmessage.h"
#include "cpacketmessageattach.h"
#include "cpacketmessageattachrequest.h"
#include "cpacketmessageattachresponse.h"
#include "cpacketmessagereset.h"
#include "cpacketmessagesendingrequest.h"
#include "cpacketmessagesendingresponse.h"
#include "cpacketmessagetransitinfo.h"
#include "cpacketmessagetransitinfoconfirmation.h"
#include "cpackettask.h"
#include "cspeedmeasure.h"
#include "ctask.h"
#include "ctasknewinputmessage.h"
#include "ctestinstallation.h"
#include "ctransportjournals.h"
#include "cverifiedlength.h"
#include "globalfiledescriptors.h"
#include "protocolfixture.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QScopeGuard>
#include <QtTest>

using namespace ManagerFixture;
using namespace ProtocolFixture;

namespace {

using Packets = QList<QSharedPointer<CPacket>>;
using Attachments = QList<QPair<QString, QByteArray>>;

// A message as the peer holds it.
struct PeerMessage
{
    QString id;
    // The level of the offer and record packets; peerMessage can give the record a level of its
    // own.
    int secrecy = 0;
    // The bytes of the message's info file as COrmixMessage saves it, sent unchanged inside the
    // record packet.
    QByteArray record;
    // Attachment contents by name; sendAttachments looks each request up here.
    QHash<QString, QByteArray> contents;
    // The record's total size, which offer() names unless a test passes another size.
    qint64 size = 0;
};

// The record is built by saving a real COrmixMessage and reading back its info file, so the
// receiver parses what the daemon itself writes. The folder name joins a hash of id and scratch
// path with a random number, so two calls for the same id never save into one folder;
// partResumedOnlyByItsPeer makes two such calls. A recordSecrecy below 0 means the packet's level,
// and hostileRecordRefused sets the two apart.
PeerMessage peerMessage(const QString& scratch, const QString& id, const QStringList& receivers,
                        const Attachments& attachments = {}, int secrecy = 0, int recordSecrecy = -1)
{
    COrmixMessage message;
    message.messageId = id;
    message.secrecy = recordSecrecy < 0 ? secrecy : recordSecrecy;
    message.sender = QStringLiteral("hq");
    message.senderFilteredName = Global::filteredName(message.sender);
    for (const QString& receiver : receivers)
        message.receivers.append({ receiver, Global::filteredName(receiver) });
    PeerMessage peer;
    for (const auto& attachment : attachments) {
        MessageAttach attach;
        attach.name = attachment.first;
        // Size and stored size both equal the content length, so the offered total covers exactly
        // the bytes the test later sends.
        attach.size = attach.storedSize = attachment.second.size();
        message.attachments.append(attach);
        peer.contents.insert(attachment.first, attachment.second);
    }
    // Each call saves into a folder of its own under the scratch path.
    const QDir dir(scratch + QLatin1Char('/') + QString::number(qHash(id + scratch)) + QString::number(QRandomGenerator::global()->generate()));
    message.save(dir);
    QFile file(dir.absoluteFilePath(MessageInfoFileName));
    file.open(QIODevice::ReadOnly);
    peer.id = id;
    peer.secrecy = secrecy;
    peer.record = file.readAll();
    peer.size = message.totalSize;
    return peer;
}

// Content that depends on position and seed: byte i is (i * 31 + seed) & 0xff, so seed 1 starts 1,
// 32, 63. Each test uses different seeds, so bytes swapped between attachments or peers show up as
// a mismatch.
QByteArray bytes(int size, int seed)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 31 + seed) & 0xff);
    return data;
}

// A negative size or secrecy means the message's own. offerChecks turns its -2 and -3 into real
// sizes before calling, and negativeOfferRefused builds its request itself, because -1 passed here
// would never reach the wire.
QByteArray offer(const PeerMessage& message, qint64 size = -1, int secrecy = -1)
{
    CPacketMessageSendingRequest packet;
    packet.messageId = message.id;
    packet.secrecy = secrecy < 0 ? message.secrecy : secrecy;
    packet.size = size < 0 ? message.size : size;
    return frameOf(packet);
}

QByteArray record(const PeerMessage& message)
{
    CPacketMessage packet;
    packet.secrecy = message.secrecy;
    packet.record = message.record;
    return frameOf(packet);
}

// The last flag marks the final part of one attachment.
QByteArray part(const QByteArray& data, bool last)
{
    CPacketMessageAttach packet;
    packet.part = data;
    packet.last = last;
    return frameOf(packet);
}

// The route defaults to hq alone, the peer that every test connects as.
QByteArray transitInfo(const QStringList& receivers, const QStringList& route = { QStringLiteral("hq") })
{
    CPacketMessageTransitInfo packet;
    packet.receivers = receivers;
    packet.route = route;
    return frameOf(packet);
}

// Scans from the end so the newest packet of the type wins when a connection has answered several
// times; returns null when there is none.
template <typename T>
QSharedPointer<T> lastOf(const Packets& packets)
{
    for (int i = packets.size() - 1; i >= 0; --i) {
        if (packets.at(i)->type() == T::Type)
            return packets.at(i).template staticCast<T>();
    }
    return {};
}

// -1 keeps a missing response apart from every response code.
int answerTo(CConnection& connection, const QByteArray& frame)
{
    connection.send(frame);
    const auto answer = lastOf<CPacketMessageSendingResponse>(connection.packets());
    return answer ? answer->code : -1;
}

// The attachment the protocol asks for next: "name@position", or "" when it has all.
QString askNext(CConnection& connection)
{
    connection.send(frameOf(CPacketMessageAttachRequest()));
    const auto answer = lastOf<CPacketMessageAttachResponse>(connection.packets());
    // "<no answer>" keeps a missing reply apart from the empty name that ends the attachments; the
    // position is formatted after the name.
    return answer ? (answer->name.isEmpty() ? QString() : QStringLiteral("%1@%2").arg(answer->name).arg(answer->position))
                  : QStringLiteral("<no answer>");
}

// Sends the attachment from position in parts; stops after limit bytes (the line is cut).
void sendFrom(CConnection& connection, const QByteArray& data, qint64 position, qint64 limit = -1)
{
    // Parts are 256 KiB and the limit is checked only after each whole part. A limit of 512 KiB
    // therefore sends two parts, and a limit of 100 KiB sends one full part, which is why
    // resetKeepsProgress finds 256 KiB on disk.
    const int partSize = 256 * 1024;
    qint64 sent = 0;
    // The do-while sends at least one part. An empty attachment, or a position already at its end,
    // still gets an empty part with the last flag set.
    do {
        const QByteArray piece = data.mid(int(position), partSize);
        position += piece.size();
        sent += piece.size();
        // The last flag is set when this part reaches the attachment's end; a part cut off by the
        // limit goes without it.
        connection.send(part(piece, position >= data.size()));
    } while (position < data.size() && (limit < 0 || sent < limit));
}

// Answers every attachment request until the protocol has the whole message.
QStringList sendAttachments(CConnection& connection, const PeerMessage& message)
{
    QStringList asked;
    // Twenty rounds bound a receiver that keeps asking. The returned list holds every answer and
    // ends with "" once the receiver has everything, which receiveWhole checks.
    for (int round = 0; round < 20; ++round) {
        const QString next = askNext(connection);
        asked << next;
        if (next.isEmpty() || next == QLatin1String("<no answer>"))
            return asked;
        // The name is everything before the last "@", so a name that itself contains "@" still
        // parses; an unknown name sends empty content.
        const QString name = next.section(QLatin1Char('@'), 0, -2);
        sendFrom(connection, message.contents.value(name), next.section(QLatin1Char('@'), -1).toLongLong());
    }
    return asked;
}

// Hidden folders are listed too, sorted by name, so tests can compare whole lists.
QStringList folders(const QDir& dir)
{
    return dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // A missing file reads as "<missing>", so comparing it with expected content fails instead of
    // matching an empty attachment.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// "receiver:progress:state" of every entry of the folder's transfer record.
QStringList transmitEntries(const QString& folder)
{
    CTransmitInfo info;
    if (!info.load(QDir(folder)).isEmpty())
        return { QStringLiteral("<none>") };
    QStringList entries;
    // For example, "hq:50:0" after the checked half of a 1 MiB attachment from hq.
    for (const CTransmitInfo::Info* entry : info.infos())
        entries << QStringLiteral("%1:%2:%3").arg(entry->receiver).arg(entry->progress).arg(entry->state);
    return entries;
}

// What the peer meant to send since its last hash check, and the check that covers it.
class CPeerDigest
{
public:
    // The frame's 4-byte length is left out of the hash; only what follows it is hashed.
    void add(const QByteArray& frame) { m_hash.addData(frame.mid(4)); }
    QByteArray check()
    {
        // The leading length 0x16 = 22 counts the six bytes after it plus the 16-byte MD4 result.
        // The reset makes the next check cover only frames added after this one.
        const QByteArray frame = QByteArray::fromHex("000000160001" "00000010") + m_hash.result();
        m_hash.reset();
        return frame;
    }

private:
    QCryptographicHash m_hash{ QCryptographicHash::Md4 };
};

// Leaves *asInput untouched when no confirmation came, so callers first set it to the value that
// would fail their check.
bool confirmedAsInput(const Packets& packets, bool* asInput)
{
    const auto confirmation = lastOf<CPacketMessageTransitInfoConfirmation>(packets);
    if (confirmation)
        *asInput = confirmation->asInput;
    return confirmation;
}

} // namespace

class tst_TransportReceiving : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void offerChecks_data();
    void offerChecks();
    void negativeOfferRefused_data();
    void negativeOfferRefused();
    void idOfAnotherLevelNamedOnlyAbove_data();
    void idOfAnotherLevelNamedOnlyAbove();
    void receivesIntoInput_data();
    void receivesIntoInput();
    void receivedBytesCountAtTheMessagesLevel();
    void resumesByFileSize();
    void unverifiedDataCutBack_data();
    void unverifiedDataCutBack();
    void partResumedOnlyByItsPeer_data();
    void partResumedOnlyByItsPeer();
    void partPastTheAttachmentRefused_data();
    void partPastTheAttachmentRefused();
    void cutLineResumesOnNextConnection();
    void everyEndKeepsOnlyCheckedBytes_data();
    void everyEndKeepsOnlyCheckedBytes();
    void killedReceptionLeavesWhatStartKeeps_data();
    void killedReceptionLeavesWhatStartKeeps();
    void hostileRecordRefused_data();
    void hostileRecordRefused();
    void placesMessage_data();
    void placesMessage();
    void transitInfoPlacesOnlyWhatWasChecked_data();
    void transitInfoPlacesOnlyWhatWasChecked();
    void heldInputCompleted_data();
    void heldInputCompleted();
    void heldTransitGetsNewReceivers();
    void heldTransitJournaledWhenCutShort();
    void mergedReceiversJournaledWhenCutShort();
    void copyFailureAnswersPeer();
    void resetKeepsProgress();
    void peerSendingErrorFreesMessage();
    void deletedWhileReceivingDisconnects();
    void taskConfirmed_data();
    void taskConfirmed();
    void twoReceptionsAtOnce();
    void fullDiskAnswersPeer();

private:
    void startManager(CQueueLoader::InputIndexing indexing = CQueueLoader::InputAtOnce);
    QDir incomplete() const { return Global::incompleteMessagesDir(0); }
    QDir input() const { return Global::inputMessagesDir(0); }
    QDir transit() const { return Global::transitMessagesDir(0); }
    QString scratch() const { return m_installation->path("peer"); }
    // Offer, record and every attachment; the protocol then waits for the transit information.
    void receiveWhole(CConnection& connection, const PeerMessage& message);
    // Offer and record of a message with the one attachment "a.bin", which is then asked for.
    void beginAttachment(CConnection& connection, const PeerMessage& message);

    // The installation lives for the whole case, while the owner and the manager are made again
    // for each row.
    std::unique_ptr<CTestInstallation> m_installation;
    std::unique_ptr<CManagerOwnerStandIn> m_owner;
    std::unique_ptr<CConnectionManager> m_manager;
};

void tst_TransportReceiving::initTestCase()
{
    m_installation = std::make_unique<CTestInstallation>();
    CSettings::resetShared();
    // offerChecks takes half of this buffer as 128 MiB: an offer 128 MiB below the free space fits
    // the disk but not the buffer.
    m_installation->writeSetting("Details/transportProtocolFreeSpaceBuffer", 256);
    // With 1 KiB copy blocks, copyFailureAnswersPeer still finds the protocol in Copying right
    // after the transit information for a 20000-byte attachment.
    m_installation->writeSetting("Details/copyBlockSizeKb", 1);
    // A short speed window lets receivedBytesCountAtTheMessagesLevel see a rate within its
    // 10-second wait.
    m_installation->writeSetting("Details/transportSpeedUpdateTimeout", 100);
    // hq and north act as peers in the tests below; the tests connect as these names.
    QVERIFY(writeAbonents("own", { AbonentSpec("hq"), AbonentSpec("north"), AbonentSpec("south", "north") }));
    QVERIFY(CTransportJournals::instance()->open());
}

void tst_TransportReceiving::cleanupTestCase()
{
    // The journals are closed before the installation and its files go.
    CTransportJournals::deleteInstance();
    m_installation.reset();
}

void tst_TransportReceiving::init()
{
    // Only level 0's messages and tasks are cleared, so each row starts with no folders and
    // folders(...).value(0) names the one folder the row made. A test that uses another level
    // clears that level itself.
    QDir(Global::messagesDir(0).absolutePath()).removeRecursively();
    QDir(Global::tasksDir(0).absolutePath()).removeRecursively();
    // hq plays a station of either release from row to row: a station that once saw it
    // check would turn its older card away.
    QFile::remove(CAbonentReleases::filePath());
    m_owner = std::make_unique<CManagerOwnerStandIn>();
}

void tst_TransportReceiving::cleanup()
{
    // The manager was given the owner's pointer, so it is destroyed first.
    m_manager.reset();
    m_owner.reset();
}

void tst_TransportReceiving::startManager(CQueueLoader::InputIndexing indexing)
{
    m_manager = std::make_unique<CConnectionManager>(m_owner.get());
    // Only offerChecks' "input unindexed" row starts stepwise; every other test indexes input at
    // once.
    m_manager->init(indexing);
}

void tst_TransportReceiving::receiveWhole(CConnection& connection, const PeerMessage& message)
{
    // receiveWhole expects an id the receiver does not hold in any form; a held or partly received
    // id is answered otherwise.
    QCOMPARE(answerTo(connection, offer(message)), int(CPacketMessageSendingResponse::AnswerReady));
    connection.send(record(message));
    QCOMPARE(connection.protocol->incomingState(), int(CIncomingTransfer::RecordStored));
    // The last answer must be "", meaning the receiver asks for nothing more.
    QCOMPARE(sendAttachments(connection, message).last(), QString());
    QCOMPARE(connection.protocol->incomingState(), int(CIncomingTransfer::WaitingTransitInfo));
}

void tst_TransportReceiving::beginAttachment(CConnection& connection, const PeerMessage& message)
{
    QCOMPARE(answerTo(connection, offer(message)), int(CPacketMessageSendingResponse::AnswerReady));
    connection.send(record(message));
    // With a single attachment, the first request must name a.bin from byte 0, which also shows
    // that nothing of it is held yet.
    QCOMPARE(askNext(connection), QString("a.bin@0"));
}

void tst_TransportReceiving::offerChecks_data()
{
    QTest::addColumn<QString>("held"); // where this daemon holds the id already
    QTest::addColumn<qint64>("size");  // -1: the message's own
    QTest::addColumn<int>("secrecy");
    QTest::addColumn<int>("code");
    // The receiver's incoming state after the answer; 0 is the state after every refused offer in
    // the rows below.
    QTest::addColumn<int>("state");

    // -2: half the buffer less than the free space, -3: twice the free space (taken at the offer).
    QTest::newRow("ready") << "" << qint64(-1) << 0 << int(CPacketMessageSendingResponse::AnswerReady) << 1;
    QTest::newRow("fits, but not with the buffer")
        << "" << qint64(-2) << 0 << int(CPacketMessageSendingResponse::AnswerNoSpace) << 0;
    // Twice the free space at level 5, which is not served: the answer is no space, so space is
    // checked before the level.
    QTest::newRow("space is checked before the level")
        << "" << qint64(-3) << 5 << int(CPacketMessageSendingResponse::AnswerNoSpace) << 0;
    QTest::newRow("level not served")
        << "" << qint64(-1) << 1 << int(CPacketMessageSendingResponse::AnswerNoLevel) << 0;
    // A negative level is refused as not served.
    QTest::newRow("negative level") << "" << qint64(-1) << -1 << int(CPacketMessageSendingResponse::AnswerNoLevel) << 0;
    QTest::newRow("being received elsewhere")
        << "receiving" << qint64(-1) << 0 << int(CPacketMessageSendingResponse::AnswerBusy) << 0;
    QTest::newRow("our own outgoing message")
        << "output" << qint64(-1) << 0 << int(CPacketMessageSendingResponse::AnswerOwnMessage) << 0;
    QTest::newRow("part held")
        << "incomplete" << qint64(-1) << 0 << int(CPacketMessageSendingResponse::AnswerResume) << 2;
    QTest::newRow("held in input") << "input" << qint64(-1) << 0 << int(CPacketMessageSendingResponse::AnswerHeld) << 4;
    // Whether the message is here already cannot be told: the peer offers it again later.
    QTest::newRow("input not indexed yet")
        << "input unindexed" << qint64(-1) << 0 << int(CPacketMessageSendingResponse::AnswerBusy) << 0;
    QTest::newRow("held in transit")
        << "transit" << qint64(-1) << 0 << int(CPacketMessageSendingResponse::AnswerHeld) << 4;
}

void tst_TransportReceiving::offerChecks()
{
    QFETCH(QString, held);
    QFETCH(qint64, size);
    QFETCH(int, secrecy);
    QFETCH(int, code);
    QFETCH(int, state);

    MessagePlan plan("m-offer", { "own" });
    plan.sender = "hq";
    if (held == "incomplete") {
        plan.withTransmitInfo = false; // left by a version that did not name the peer
        QVERIFY(!writeMessage(incomplete(), "00000001", plan).isEmpty());
    }
    else if (held == "input")
        QVERIFY(!writeMessage(input(), "00000001", plan).isEmpty());
    else if (held == "input unindexed") {
        // Past the folders the start indexes before it goes on.
        for (int i = 1; i <= CInputLoader::StartFolders; ++i) {
            // Folders are named by an 8-digit number padded with zeros, as in 00000001.
            const QString folder = QStringLiteral("%1").arg(i, 8, 10, QLatin1Char('0'));
            QVERIFY(!writeMessage(input(), folder, MessagePlan(QStringLiteral("in%1").arg(i), { "own" })).isEmpty());
        }
        QVERIFY(!writeMessage(input(), "00000999", plan).isEmpty());
    }
    else if (held == "transit")
        QVERIFY(!writeMessage(transit(), "00000001", MessagePlan("m-offer", { "south" })).isEmpty());
    else if (held == "output")
        QVERIFY(!writeMessage(Global::outputMessagesDir(0), "00000001", MessagePlan("m-offer", { "hq" })).isEmpty());
    startManager(held == "input unindexed" ? CQueueLoader::InputStepwise : CQueueLoader::InputAtOnce);
    if (held == "input unindexed")
        m_manager->queues()->loader()->stopInput(); // as a daemon that stops before the index is done
    // The test takes the id itself, as another reception in progress would hold it.
    if (held == "receiving")
        QVERIFY(m_manager->registers()->addReceivingMessage("m-offer"));

    CConnection connection(m_manager.get(), m_owner.get());
    connection.establish("hq");
    const PeerMessage message = peerMessage(scratch(), "m-offer", { "own" }, {}, secrecy);
    // The free space of level 0's data disk is read just before the offer, so the -2 and -3 sizes
    // follow it.
    const qint64 free = Global::availableDiskSpace(Global::levelDataDir(0).absolutePath());
    // For example, with 10 GiB free, -2 offers 10 GiB less 128 MiB, and -3 offers 20 GiB.
    if (size == -2)
        size = free - 128 * 1024 * 1024; // other tests change the free space a little meanwhile
    else if (size == -3)
        size = free * 2;
    QCOMPARE(answerTo(connection, offer(message, size)), code);
    QCOMPARE(connection.protocol->incomingState(), state);
    // The id stays in the receiving list exactly while the offer is being served.
    const bool released = m_manager->registers()->addReceivingMessage("m-offer");
    // addReceivingMessage succeeds only for a free id. An offer that leaves state 0 must have
    // freed it, while a served offer keeps it taken; in the "receiving" row the test itself took
    // the id, so it stays taken.
    QCOMPARE(released, state == 0 && held != "receiving");
}

void tst_TransportReceiving::negativeOfferRefused_data()
{
    QTest::addColumn<qint64>("size");

    QTest::newRow("minus one") << qint64(-1);
    // One size just below zero and one far below it.
    QTest::newRow("minus two to the 62nd") << -(qint64(1) << 62);
}

// A negative size would pass the free space check: the offer is refused as an error of
// the receiving side, and the id stays free.
void tst_TransportReceiving::negativeOfferRefused()
{
    QFETCH(qint64, size);

    startManager();
    CConnection connection(m_manager.get(), m_owner.get());
    connection.establish("hq");
    // Built here rather than with offer(), which would replace -1 with the message's own size.
    CPacketMessageSendingRequest request;
    request.messageId = "m-negative";
    request.size = size;
    connection.send(frameOf(request));
    const Packets packets = connection.packets();
    // There is no sending response at all: the receiver sends an error flagged as its own side's,
    // counts one protocol error, and leaves the id free.
    QVERIFY(!lastOf<CPacketMessageSendingResponse>(packets));
    const auto error = lastOf<CPacketError>(packets);
    QVERIFY(error);
    QVERIFY(error->whileReceiving);
    QCOMPARE(connection.protocol->incomingState(), 0);
    QCOMPARE(connection.protocol->errorCount(), 1);
    QVERIFY(m_manager->registers()->addReceivingMessage("m-negative"));
}

void tst_TransportReceiving::idOfAnotherLevelNamedOnlyAbove_data()
{
    QTest::addColumn<int>("held");
    QTest::addColumn<int>("offered");
    QTest::newRow("held at 3, offered at 0") << 3 << 0;
    QTest::newRow("held at 0, offered at 3") << 0 << 3;
}

// An offer of an id this station holds at another level is refused; the work log of the
// lower of the two levels says nothing of the higher one: no level named, and nothing at
// all where the message is held.
void tst_TransportReceiving::idOfAnotherLevelNamedOnlyAbove()
{
    QFETCH(int, held);
    QFETCH(int, offered);
    // Four levels, so that both level 0 and level 3 exist.
    m_owner->levels = 4;
    MessagePlan plan("m-level", { "own" });
    plan.sender = "hq";
    plan.secrecy = held;
    QVERIFY(!writeMessage(Global::inputMessagesDir(held), "00000001", plan).isEmpty());
    startManager();
    CConnection connection(m_manager.get(), m_owner.get());
    connection.establish("hq");
    const PeerMessage message = peerMessage(scratch(), "m-level", { "own" }, {}, offered);
    QCOMPARE(answerTo(connection, offer(message)), int(CPacketMessageSendingResponse::AnswerNoLevel));
    // Lines may be logged only at the offered level or the higher one. For held 3 and offered 0,
    // no level-0 line may contain "секретностью 3", while some level-3 line must; for held 0 and
    // offered 3, a level-3 line must contain "секретностью 0".
    const int higher = qMax(held, offered);
    bool namedAbove = false;
    for (int i = 0; i < m_owner->workLog.size(); ++i) {
        const QString& line = m_owner->workLog.at(i);
        const int level = m_owner->workLogLevels.at(i);
        QVERIFY2(level == higher || !line.contains(QStringLiteral("секретностью %1").arg(higher)), qPrintable(line));
        QVERIFY2(level == offered || level == higher, qPrintable(line));
        namedAbove = namedAbove || (level == higher && line.contains(QStringLiteral("секретностью %1").arg(held)));
    }
    QVERIFY2(namedAbove, qPrintable(m_owner->workLog.join(QLatin1Char('\n'))));
    // init clears only level 0, so the held folder at level 3 of the first row is removed here.
    QDir(Global::messagesDir(held).absolutePath()).removeRecursively();
}

void tst_TransportReceiving::receivesIntoInput_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QByteArray>("leftStatuses"); // what a placing cut short left as message.states

    QTest::newRow("placed at once") << "m-input" << QByteArray();
    QTest::newRow("placed again after a placing cut short") << "m-input-again" << QByteArray("left by a placing cut short");
}

void tst_TransportReceiving::receivesIntoInput()
{
    QFETCH(QString, id);
    QFETCH(QByteArray, leftStatuses);
    startManager();
    CConnection connection(m_manager.get(), m_owner.get());
    connection.establish("hq");
    // An empty attachment, one of 5 MiB that takes twenty 256 KiB parts, and a short one.
    const PeerMessage message = peerMessage(scratch(), id, { "own" },
                                            { { "empty.txt", QByteArray() },
                                              { "big.bin", bytes(5 * 1024 * 1024, 1) },
                                              { "note.txt", "note" } });
    receiveWhole(connection, message);
    QCOMPARE(folders(incomplete()).size(), 1);
    // Garbage in the incomplete folder's message.states; the placed message must still load valid
    // statuses with Created and Received.
    if (!leftStatuses.isEmpty()) {
        QFile left(incomplete().absoluteFilePath(folders(incomplete()).first() + "/message.states"));
        QVERIFY(left.open(QIODevice::WriteOnly) && left.write(leftStatuses) == leftStatuses.size());
    }

    connection.send(transitInfo({ "own" }));
    // The tick lets the protocol finish the placement before the confirmation is looked for.
    connection.protocol->tick();
    bool asInput = false;
    QVERIFY(confirmedAsInput(connection.packets(), &asInput));
    QVERIFY(asInput);
    QCOMPARE(connection.protocol->incomingState(), 0);
    QVERIFY(connection.protocol->useful());

    // Placing moves the folder, so nothing is left in incomplete/.
    QCOMPARE(folders(incomplete()), QStringList());
    QCOMPARE(folders(input()).size(), 1);
    const QString folder = input().absoluteFilePath(folders(input()).first());
    for (auto it = message.contents.cbegin(); it != message.contents.cend(); ++it)
        QCOMPARE(readFile(folder + "/files/" + it.key()), it.value());
    // Its records and nothing staged beside them.
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
             QStringList({ "files", "message.info", "message.states", "transmit.info" }));

    CMessageStatuses statuses;
    QCOMPARE(statuses.load(QDir(folder)), QString());
    QVERIFY(statuses.model(QString()));
    QVERIFY(statuses.model(QString())->contains(CMessageStatusModel::Created));
    QVERIFY(statuses.model(QString())->contains(CMessageStatusModel::Received));

    // Exactly one new-input task goes to the interface, naming the folder in input/.
    const QStringList tasks = taskFiles(Global::tasksToInterfaceDir(0));
    QCOMPARE(tasks.size(), 1);
    QString error;
    const std::unique_ptr<CTask> task = CTask::load(Global::tasksToInterfaceDir(0).absoluteFilePath(tasks.first()), &error);
    QVERIFY(task);
    QCOMPARE(task->type(), int(CTask::NewInputMessage));
    QCOMPARE(static_cast<CTaskNewInputMessage&>(*task).messageId, id);
    QCOMPARE(static_cast<CTaskNewInputMessage&>(*task).folder, folder);

    // A journal row for the id at level 0.
    QVERIFY(CTransportJournals::instance()->haveInputMessageReceived(id, 0));
    // The queues are read under the daemon's lock.
    CDaemonLocker lock(m_owner->mutex());
    const auto indexed = m_manager->queues()->inputMessageById(id);
    QVERIFY(indexed);
    // Indexed as it lies in input/, not where it was received.
    COrmixMessage placed;
    QCOMPARE(placed.load(QDir(folder)), QString());
    // The index must hold the path and size of the folder in input/.
    QCOMPARE(indexed->message.filePath, placed.filePath);
    QCOMPARE(indexed->message.totalSize, placed.totalSize);
    QCOMPARE(indexed->size, placed.totalSize);
    // messageById finds nothing for this id.
    QVERIFY(!m_manager->queues()->messageById(id));
    QVERIFY(m_owner->workLog.contains("0 Сообщение полностью принято"));
}

void tst_TransportReceiving::partPastTheAttachmentRefused_data()
{
    QTest::addColumn<bool>("resumed"); // the second part comes on a new connection
    QTest::addColumn<int>("second");   // bytes of the second and last part
    QTest::addColumn<bool>("refused");
    QTest::addColumn<qint64>("kept");
    // The attachment is 1000 bytes and a checked first part holds 600 of them. A second part of
    // 400 brings it to exactly 1000 and lands; 401 would make 1001, so it is refused and the 600
    // stay; 300 would leave it at 900 with the last flag set.
    QTest::newRow("second part fills it") << false << 400 << false << qint64(1000);
    QTest::newRow("second part runs past it") << false << 401 << true << qint64(600);
    QTest::newRow("resumed, second part fills it") << true << 400 << false << qint64(1000);
    QTest::newRow("resumed, second part runs past it") << true << 401 << true << qint64(600);
    // Parts that end short began elsewhere than the file ended: none of them lands.
    QTest::newRow("last part leaves it short") << false << 300 << true << qint64(0);
    QTest::newRow("resumed, last part leaves it short") << true << 300 << true << qint64(600);
}

void tst_TransportReceiving::partPastTheAttachmentRefused()
{
    // What an attachment holds is counted on from its size at the open, across a
    // resumption too: a part past the announced size is refused and not written.
    QFETCH(bool, resumed);
    QFETCH(int, second);
    QFETCH(bool, refused);
    QFETCH(qint64, kept);
    startManager();
    const QByteArray data(1000, 'd');
    const PeerMessage message = peerMessage(scratch(), "m-parts", { "own" }, { { "a.bin", data } });
    auto connection = std::make_unique<CConnection>(m_manager.get(), m_owner.get());
    connection->establish("hq");
    beginAttachment(*connection, message);
    // The first 600 bytes are sent and checked, so they survive into a resumption.
    connection->send(part(data.left(600), false));
    connection->sendCheck();
    if (resumed) {
        // The disconnect and a tick end the first reception before a new connection offers the
        // same id again.
        connection->peer->disconnectFromAbonent();
        connection->protocol->tick();
        connection.reset();
        connection = std::make_unique<CConnection>(m_manager.get(), m_owner.get());
        connection->establish("hq");
        QCOMPARE(answerTo(*connection, offer(message)), int(CPacketMessageSendingResponse::AnswerResume));
        QCOMPARE(askNext(*connection), QString("a.bin@600"));
    }
    const QString folder = incomplete().absoluteFilePath(folders(incomplete()).value(0));
    // The second part takes bytes from the attachment's start; every byte is 'd', so only its
    // length matters.
    connection->send(part(data.left(second), true));
    QCOMPARE(bool(lastOf<CPacketError>(connection->packets())), refused);
    QCOMPARE(QFileInfo(folder + "/files/a.bin").size(), kept);
    // "будет принято заново с позиции N" is logged once, naming the kept size, and only for a part
    // shorter than the 400 missing bytes.
    QCOMPARE(m_owner->workLog.filter(QStringLiteral("будет принято заново с позиции %1").arg(kept)).size(),
             second < 400 ? 1 : 0);
}

// A level-0 operator's watch sees the rate of its own receptions, though no level is
// known before the offer and the line's own bytes count at the highest level. The rates
// go out at the first byte after each window: pieces go until one has.
void tst_TransportReceiving::receivedBytesCountAtTheMessagesLevel()
{
    // Four levels, so the highest level differs from level 0.
    m_owner->levels = 4;
    startManager();
    CConnection connection(m_manager.get(), m_owner.get());
    CSpeedMeasure measure;
    connection.protocol->setSpeedMeasure(&measure);
    // Each rate signal carries the rate at index 1 and the level at index 2; a positive rate at
    // level 0 ends the wait.
    QSignalSpy rates(_CTransportIpcProxy::instance(), &_CTransportIpcProxy::speed);
    connection.establish("hq");
    const QByteArray data = bytes(8 * 1024 * 1024, 3);
    const PeerMessage message = peerMessage(scratch(), "m-rate", { "own" }, { { "a.bin", data } });
    beginAttachment(connection, message);

    const int Piece = 4096;
    qint64 position = 0;
    const auto levelZeroReceived = [&] {
        return std::any_of(rates.cbegin(), rates.cend(), [](const QList<QVariant>& rate) { return rate.at(2).toInt() == 0 && rate.at(1).toInt() > 0; });
    };
    // Pieces stop before the last 4 KiB, so the reception never completes while the test waits: 8
    // MiB allows at most 2047 pieces of 4096 bytes within the 10-second limit.
    QVERIFY(QTest::qWaitFor([&] {
        if (position + Piece < data.size()) {
            connection.send(part(data.mid(int(position), Piece), false));
            position += Piece;
        }
        return levelZeroReceived();
    }, 10000));
}

void tst_TransportReceiving::resumesByFileSize()
{
    const QByteArray whole = bytes(3000, 2);
    const QByteArray shorter = bytes(5000, 3);
    const QByteArray longer = bytes(4000, 4);
    const PeerMessage message = peerMessage(scratch(), "m-resume", { "own" },
                                            { { "whole", whole }, { "short", shorter }, { "long", longer } });
    // A part received before: the record, one attachment whole, one short, one too long.
    QVERIFY(QDir().mkpath(incomplete().absoluteFilePath("00000007/files")));
    const QString folder = incomplete().absoluteFilePath("00000007");
    auto write = [&](const QString& name, const QByteArray& data) {
        QFile file(folder + "/" + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(data);
    };
    write(MessageInfoFileName, message.record);
    // The verified count is 4200: the 3000 bytes of "whole" plus the first 1200 of "short".
    QVERIFY(markVerified(QDir(folder), message.id, whole.size() + 1200));
    write("files/whole", whole);
    write("files/short", shorter.left(1200));
    // "long" holds 4007 bytes, more than its 4000-byte attachment.
    write("files/long", longer + "garbage");
    startManager();

    CConnection connection(m_manager.get(), m_owner.get());
    connection.establish("hq");
    // The log expects the resumption from the record's size plus those 4200 bytes.
    QCOMPARE(answerTo(connection, offer(message)), int(CPacketMessageSendingResponse::AnswerResume));
    QCOMPARE(connection.protocol->incomingState(), int(CIncomingTransfer::RecordStored));
    // "whole" is not asked for, "short" continues at 1200, and "long", longer than its attachment,
    // starts over at 0.
    QCOMPARE(sendAttachments(connection, message), QStringList({ "short@1200", "long@0", "" }));
    for (auto it = message.contents.cbegin(); it != message.contents.cend(); ++it)
        QCOMPARE(readFile(folder + "/files/" + it.key()), it.value());
    QCOMPARE(connection.protocol->errorCount(), 0);
    // The operator reads from which byte, once.
    QCOMPARE(m_owner->workLog.filter("У нас есть часть"),
             QStringList{ QStringLiteral("0 У нас есть часть этого сообщения, ожидаем продолжения с байта %1 из %2")
                              .arg(message.record.size() + whole.size() + 1200)
                              .arg(message.size) });
}

void tst_TransportReceiving::unverifiedDataCutBack_data()
{
    // The peer's frames after its offer, record and first attachment request: "a1" is
    // the second 1000-byte part of attachment a (of three), "R" an attachment request,
    // "C" the hash check of what the peer meant. "*" flips a byte of the part on the
    // line, "#" a byte of its type, so that the frame cannot be read.
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("oneRead"); // every frame reaches the receiver in one read, as at the fastest settings
    QTest::addColumn<qint64>("keptA");
    QTest::addColumn<qint64>("keptB");
    QTest::addColumn<QStringList>("resumed"); // what the next connection asks for

    const QStringList fromA2000{ "a@2000", "b@0", "" };
    const QStringList fromStart{ "a@0", "b@0", "" };
    const QStringList onlyB{ "b@0", "" };
    for (const bool oneRead : { false, true }) {
        const QString read = oneRead ? QStringLiteral(", in one read") : QString();
        QTest::newRow(qPrintable("flip after a matched check" + read))
            << "a0 a1 C a2* R b0 C" << oneRead << qint64(2000) << qint64(0) << fromA2000;
        // Not even the record was covered: the part goes, and the message comes again whole.
        QTest::newRow(qPrintable("no check matched before the flip" + read))
            << "a0* a1 a2 R b0 C" << oneRead << qint64(-1) << qint64(-1) << fromStart;
        QTest::newRow(qPrintable("first attachment whole before the check" + read))
            << "a0 a1 a2 C R b0 b1* C" << oneRead << qint64(3000) << qint64(0) << onlyB;
        QTest::newRow(qPrintable("frame that cannot be read" + read))
            << "a0 a1 C a2 R b0#" << oneRead << qint64(2000) << qint64(0) << fromA2000;
    }
}

// A line that changes a byte: what came after the last matched hash check is cut off
// before the connection ends, and the next connection asks for it again.
void tst_TransportReceiving::unverifiedDataCutBack()
{
    QFETCH(QString, script);
    QFETCH(bool, oneRead);
    QFETCH(qint64, keptA);
    QFETCH(qint64, keptB);
    QFETCH(QStringList, resumed);

    startManager();
    // An id of its own per row: the input journal remembers the messages of the rows before.
    const QString id = QStringLiteral("m-flip %1").arg(QTest::currentDataTag());
    const PeerMessage message = peerMessage(scratch(), id, { "own" }, { { "a", bytes(3000, 11) }, { "b", bytes(3000, 12) } });
    // The greeting's check has matched; the offer goes with its own.
    CPeerDigest digest;
    QByteArray wire;
    qint64 flip = -1;
    // push hashes a frame into the pending check and appends it to the wire. Checks are not hashed
    // themselves, so each check covers only the frames since the one before it.
    auto push = [&](const QByteArray& frame) {
        digest.add(frame);
        wire += frame;
    };
    // The offer gets a check of its own, so the record and every later frame start a fresh digest.
    push(offer(message));
    wire += digest.check();
    push(record(message));
    push(frameOf(CPacketMessageAttachRequest()));
    for (const QString& token : script.split(' ')) {
        if (token == "C") {
            wire += digest.check();
        } else if (token == "R") {
            push(frameOf(CPacketMessageAttachRequest()));
        } else {
            const int index = token.mid(1, 1).toInt();
            // The flipped byte lies past the frame's 4-byte length, its 2-byte type and the part's
            // own 4-byte length, ten bytes into the data.
            if (token.endsWith('*'))
                flip = wire.size() + 4 + 2 + 4 + 10;
            else if (token.endsWith('#'))
                flip = wire.size() + 4;
            // Part index 2 is the last of three 1000-byte parts.
            push(part(message.contents.value(token.left(1)).mid(index * 1000, 1000), index == 2));
        }
    }

    auto connection = std::make_unique<CConnection>(m_manager.get(), m_owner.get());
    connection->establish("hq");
    connection->packets();
    connection->peer->corruptWrittenByte(flip);
    if (oneRead) {
        // A single sendRaw hands the whole script over at once.
        connection->sendRaw(wire);
    } else {
        for (int offset = 0; offset < wire.size();) {
            // Frames are split by their leading big-endian length plus the 4 bytes of that length,
            // so each sendRaw carries exactly one frame.
            const int length = int(qFromBigEndian<quint32>(wire.constData() + offset)) + 4;
            connection->sendRaw(wire.mid(offset, length));
            offset += length;
        }
    }
    connection->protocol->tick();
    // Every row ends the connection exactly once.
    QCOMPARE(connection->finished->count(), 1);
    // keptA of -1 means the incomplete folder itself is gone.
    const bool recordKept = keptA >= 0;
    QCOMPARE(folders(incomplete()).size(), recordKept ? 1 : 0);
    if (recordKept) {
        const QString folder = incomplete().absoluteFilePath(folders(incomplete()).value(0));
        QCOMPARE(QFileInfo(folder + "/files/a").size(), keptA);
        QCOMPARE(QFileInfo(folder + "/files/b").size(), keptB);
    }
    // Exactly one "отброшены: " line reports the discarded bytes.
    QCOMPARE(m_owner->workLog.filter("отброшены: ").size(), 1);
    // A frame that cannot be read never reaches a hash check, so the mismatch line is expected
    // only for flipped data.
    if (!script.contains('#'))
        QVERIFY(m_owner->workLog.contains("2 Ошибка сравнения хеш сумм. Канал не надежен. Разъединение."));
    connection.reset();

    CConnection next(m_manager.get(), m_owner.get());
    next.establish("hq");
    // A kept folder is resumed; a removed one starts over from the record.
    if (recordKept) {
        QCOMPARE(answerTo(next, offer(message)), int(CPacketMessageSendingResponse::AnswerResume));
    } else {
        QCOMPARE(answerTo(next, offer(message)), int(CPacketMessageSendingResponse::AnswerReady));
        next.send(record(message));
    }
    // For example, in "a0 a1 C a2* R b0 C" the 2000 checked bytes of a are kept, so the next
    // connection asks for "a@2000" and then "b@0".
    QCOMPARE(sendAttachments(next, message), resumed);
    next.send(transitInfo({ "own" }));
    next.protocol->tick();
    bool asInput = false;
    QVERIFY(confirmedAsInput(next.packets(), &asInput));
    // Whatever was cut, the placed files must equal the peer's contents.
    const QString placed = input().absoluteFilePath(folders(input()).value(0));
    for (const QString& name : QStringList{ "a", "b" })
        QCOMPARE(readFile(placed + "/files/" + name), message.contents.value(name));
}

void tst_TransportReceiving::partResumedOnlyByItsPeer_data()
{
    QTest::addColumn<int>("partBytes"); // of the attachment before the line was cut
    QTest::addColumn<bool>("restarted"); // the daemon started anew in between

    QTest::newRow("cut in the attachment") << 1000 << false;
    QTest::newRow("cut right after the record") << 0 << false;
    QTest::newRow("cut in the attachment, daemon restarted") << 1000 << true;
}

// Another peer offering a message that one peer half sent gets no resumption: it is told
// the message is being received elsewhere, and nothing of it joins the part.
void tst_TransportReceiving::partResumedOnlyByItsPeer()
{
    QFETCH(int, partBytes);
    QFETCH(bool, restarted);

    startManager();
    const QByteArray data = bytes(3000, 13);
    const QString id = QStringLiteral("m-owned %1").arg(QTest::currentDataTag());
    const PeerMessage fromHq = peerMessage(scratch(), id, { "own" }, { { "a.bin", data } });
    // north's content is all 'n', so any byte of it that joined hq's part would show in the placed
    // file.
    const PeerMessage fromNorth = peerMessage(scratch(), id, { "own" }, { { "a.bin", QByteArray(3000, 'n') } });
    {
        CConnection hq(m_manager.get(), m_owner.get());
        hq.establish("hq");
        beginAttachment(hq, fromHq);
        // With partBytes 0, only the record had reached the folder before the check.
        if (partBytes > 0)
            hq.send(part(data.left(partBytes), false));
        // The check covers everything hq sent, so the part survives the cut.
        hq.sendCheck();
        hq.peer->disconnectFromAbonent();
        hq.protocol->tick();
    }
    // A new manager knows of the part only from the disk.
    if (restarted) {
        m_manager.reset();
        startManager();
    }
    const QString folder = incomplete().absoluteFilePath(folders(incomplete()).value(0));

    CConnection north(m_manager.get(), m_owner.get());
    north.establish("north");
    // north gets Busy, and its offer starts no reception.
    QCOMPARE(answerTo(north, offer(fromNorth)), int(CPacketMessageSendingResponse::AnswerBusy));
    QCOMPARE(north.protocol->incomingState(), 0);
    // The log names hq as the peer of the part, once, and the file keeps exactly the bytes hq
    // sent.
    QCOMPARE(m_owner->workLog.filter(QStringLiteral("Часть сообщения с id '%1' принята от абонента 'hq'").arg(id)).size(), 1);
    QCOMPARE(QFileInfo(folder + "/files/a.bin").size(), qint64(partBytes));

    CConnection hq(m_manager.get(), m_owner.get());
    hq.establish("hq");
    QCOMPARE(answerTo(hq, offer(fromHq)), int(CPacketMessageSendingResponse::AnswerResume));
    // hq resumes exactly where its checked bytes end.
    QCOMPARE(sendAttachments(hq, fromHq), QStringList({ QStringLiteral("a.bin@%1").arg(partBytes), "" }));
    hq.send(transitInfo({ "own" }));
    hq.protocol->tick();
    bool asInput = false;
    QVERIFY(confirmedAsInput(hq.packets(), &asInput));
    QCOMPARE(readFile(input().absoluteFilePath(folders(input()).value(0)) + "/files/a.bin"), data);
}

void tst_TransportReceiving::cutLineResumesOnNextConnection()
{
    startManager();
    const QByteArray data = bytes(1024 * 1024, 5);
    const PeerMessage message = peerMessage(scratch(), "m-cut", { "own" }, { { "a.bin", data } });
    QString folder;
    {
        CConnection connection(m_manager.get(), m_owner.get());
        connection.establish("hq");
        beginAttachment(connection, message);
        // The 512 KiB limit sends exactly two 256 KiB parts, half of the 1 MiB attachment.
        sendFrom(connection, data, 0, 512 * 1024);
        connection.sendCheck();
        connection.peer->disconnectFromAbonent();
        connection.protocol->tick();
        QCOMPARE(connection.finished->count(), 1);
        folder = incomplete().absoluteFilePath(folders(incomplete()).value(0));
    }
    // What the check covered and the progress of the peer are kept, and the id is free again.
    QCOMPARE(transmitEntries(folder), QStringList({ "hq:50:0" }));
    QVERIFY(m_manager->registers()->addReceivingMessage("m-cut"));
    // Releases the test's own claim, so the next offer is not answered as busy.
    m_manager->registers()->removeReceivingMessage("m-cut");

    CConnection connection(m_manager.get(), m_owner.get());
    connection.establish("hq");
    QCOMPARE(answerTo(connection, offer(message)), int(CPacketMessageSendingResponse::AnswerResume));
    // 524288 is 512 * 1024, the checked half, the same half that the "hq:50:0" entry records.
    QCOMPARE(askNext(connection), QString("a.bin@524288"));
    sendFrom(connection, data, 512 * 1024);
    QCOMPARE(askNext(connection), QString());
    connection.send(transitInfo({ "own" }));
    connection.protocol->tick();
    bool asInput = false;
    QVERIFY(confirmedAsInput(connection.packets(), &asInput));
    QCOMPARE(readFile(input().absoluteFilePath(folders(input()).value(0)) + "/files/a.bin"), data);
}

void tst_TransportReceiving::everyEndKeepsOnlyCheckedBytes_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("line cut") << "cut";
    QTest::newRow("stop") << "stop";
    QTest::newRow("peer's disconnect packet") << "disconnect";
    QTest::newRow("peer's reset") << "reset";
    QTest::newRow("peer's sending error") << "error";
}

// A part after the last matched check is not kept, whatever ends the reception; the
// record beside the part counts the checked bytes, for a daemon killed instead.
void tst_TransportReceiving::everyEndKeepsOnlyCheckedBytes()
{
    QFETCH(QString, end);
    startManager();
    const QByteArray data = bytes(3000, 14);
    const PeerMessage message = peerMessage(scratch(), "m-end " + end, { "own" }, { { "a.bin", data } });
    CConnection connection(m_manager.get(), m_owner.get());
    connection.establish("hq");
    beginAttachment(connection, message);
    // 1000 bytes are checked, then another 1000 arrive unchecked, so the file holds 2000.
    connection.send(part(data.left(1000), false));
    connection.sendCheck();
    connection.send(part(data.mid(1000, 1000), false));
    const QString folder = incomplete().absoluteFilePath(folders(incomplete()).value(0));
    QCOMPARE(QFileInfo(folder + "/files/a.bin").size(), qint64(2000));
    // The count beside the part says only 1000 of them are checked.
    CVerifiedLength record;
    QVERIFY(record.load(QDir(folder)));
    QCOMPARE(record.messageId, message.id);
    QCOMPARE(record.verified, qint64(1000));

    if (end == "cut") {
        connection.peer->disconnectFromAbonent();
    } else if (end == "stop") {
        connection.protocol->stop();
    } else if (end == "disconnect") {
        // A raw frame, since the peer's disconnect packet is sent here as bytes.
        connection.send(QByteArray::fromHex("00000003000000"));
    } else if (end == "reset") {
        connection.send(frameOf(CPacketMessageReset()));
    } else {
        CPacketError error;
        // whileReceiving false marks the error as the sending side's.
        error.whileReceiving = false;
        connection.send(frameOf(error));
    }
    // The tick lets each kind of ending finish.
    connection.protocol->tick();
    QCOMPARE(connection.protocol->incomingState(), 0);
    // Every ending cuts the file back to the checked 1000 bytes and logs what was discarded once.
    QCOMPARE(readFile(folder + "/files/a.bin"), data.left(1000));
    QCOMPARE(m_owner->workLog.filter("отброшены: 1000 байт в 1 принимаемом вложении").size(), 1);
}

void tst_TransportReceiving::killedReceptionLeavesWhatStartKeeps_data()
{
    // The peer's frames before the kill: "O" the offer, "M" the record, "R" an attachment
    // request, "a1" the second 1000-byte part of a.bin (of three), "C" the hash check of
    // what the peer sent since the last one.
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("oneRead"); // every frame reaches the receiver in one read
    QTest::addColumn<bool>("counted"); // a count of checked bytes lies beside the part
    QTest::addColumn<qint64>("kept");  // bytes of a.bin the next start keeps; -1 the part goes
    // The machine lost its power instead: the part's record and owner, flushed only with
    // its first count, are empty.
    QTest::addColumn<bool>("powerLost");
    QTest::newRow("record stored, no check covers it") << "O C M" << false << false << qint64(-1) << false;
    QTest::newRow("a part, no check covers it") << "O C M R a0" << false << false << qint64(-1) << false;
    QTest::newRow("a check within the attachment") << "O C M R a0 C" << false << true << qint64(1000) << false;
    QTest::newRow("whole, its end unchecked") << "O C M R a0 C a1 a2 R" << false << true << qint64(1000) << false;
    QTest::newRow("whole, checked awaiting the transit information") << "O C M R a0 C a1 a2 R C" << false << true << qint64(1000) << false;
    QTest::newRow("whole in one read, checked awaiting the transit information") << "O C M R a0 a1 a2 R C" << true << false << qint64(-1) << false;
    QTest::newRow("record stored, power lost") << "O C M" << false << false << qint64(-1) << true;
    QTest::newRow("a part, power lost") << "O C M R a0" << false << false << qint64(-1) << true;
    QTest::newRow("whole in one read, power lost") << "O C M R a0 a1 a2 R C" << true << false << qint64(-1) << true;
}

// A receiver killed after any frame of a reception, or a machine that lost its power
// then, leaves its part as the next start finds it: kept as far as the count beside it
// goes, or removed, and never taken for an older version's. A small message that arrives
// whole in one read has no count at all, nor are its records flushed before it is placed.
void tst_TransportReceiving::killedReceptionLeavesWhatStartKeeps()
{
    QFETCH(QString, script);
    QFETCH(bool, oneRead);
    QFETCH(bool, counted);
    QFETCH(qint64, kept);
    QFETCH(bool, powerLost);

    startManager();
    const QString id = QStringLiteral("m-kill %1").arg(QTest::currentDataTag());
    const QByteArray data = bytes(3000, 15);
    const PeerMessage message = peerMessage(scratch(), id, { "own" }, { { "a.bin", data } });
    CPeerDigest digest;
    QList<QByteArray> frames;
    // Checks go into the frame list without being hashed, and each one resets the digest.
    for (const QString& token : script.split(' ')) {
        QByteArray frame;
        if (token == "C") {
            frames << digest.check();
            continue;
        }
        if (token == "O") {
            frame = offer(message);
        } else if (token == "M") {
            frame = record(message);
        } else if (token == "R") {
            frame = frameOf(CPacketMessageAttachRequest());
        } else {
            const int index = token.mid(1).toInt();
            frame = part(data.mid(index * 1000, 1000), index == 2);
        }
        digest.add(frame);
        frames << frame;
    }

    CConnection connection(m_manager.get(), m_owner.get());
    connection.establish("hq");
    // In one read every frame arrives together, as in the rows marked oneRead.
    if (oneRead)
        connection.sendRaw(frames.join());
    for (int i = 0; !oneRead && i < frames.size(); ++i)
        connection.sendRaw(frames.at(i));
    // No row may produce a protocol error before the kill.
    QCOMPARE(connection.protocol->errorCount(), 0);
    QCOMPARE(folders(incomplete()).size(), 1);
    const QString folder = incomplete().absoluteFilePath(folders(incomplete()).value(0));
    // The count file lies beside the part only in the rows marked counted, the ones where a check
    // follows a0.
    QCOMPARE(QFileInfo::exists(folder + "/verified.info"), counted);

    // The part as the kill leaves it, for the next start.
    const QString copy = Global::messagesDir(0).absoluteFilePath("killed");
    // Copies every file, hidden ones too, keeping the subfolder layout under "killed".
    QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        const QString target = copy + file.mid(folder.size());
        QVERIFY(QDir().mkpath(QFileInfo(target).path()));
        QVERIFY(QFile::copy(file, target));
    }
    for (const QString& record : { QStringLiteral("message.info"), QStringLiteral("transmit.info") }) {
        QFile file(copy + "/" + record);
        // Short-circuit: only a power-lost row truncates the two records, and there the truncation
        // must succeed.
        QVERIFY(!powerLost || file.resize(0));
    }
    QString olderPart;
    // keepVerifiedPart returns whether the part stays; olderPart stays empty, so the part is never
    // taken for an older version's.
    QCOMPARE(CVerifiedLength::keepVerifiedPart(QDir(copy), &olderPart), kept >= 0);
    QCOMPARE(olderPart, QString());
    QCOMPARE(QFileInfo::exists(copy), kept >= 0);
    // For example, in "O C M R a0 C" the check after a0 keeps 1000 bytes.
    if (kept >= 0)
        QCOMPARE(QFileInfo(copy + "/files/a.bin").size(), kept);
}

void tst_TransportReceiving::hostileRecordRefused_data()
{
    QTest::addColumn<Attachments>("attachments");
    QTest::addColumn<QString>("recordId");
    QTest::addColumn<int>("packetSecrecy");
    QTest::addColumn<int>("recordSecrecy");
    QTest::addColumn<bool>("sizeOffered"); // the offer names the size of the record sent

    QTest::newRow("dot dot") << Attachments{ { "..", "x" } } << "m-hostile" << 0 << 0 << true;
    QTest::newRow("path out of the folder") << Attachments{ { "../../../../settings/abonents.conf", "" } } << "m-hostile" << 0 << 0 << true;
    QTest::newRow("sub-folder") << Attachments{ { "a/b", "x" } } << "m-hostile" << 0 << 0 << true;
    QTest::newRow("absolute") << Attachments{ { "/etc/passwd", "x" } } << "m-hostile" << 0 << 0 << true;
    QTest::newRow("empty name") << Attachments{ { "", "x" } } << "m-hostile" << 0 << 0 << true;
    QTest::newRow("duplicate name") << Attachments{ { "a", "x" }, { "a", "y" } } << "m-hostile" << 0 << 0 << true;
    QTest::newRow("control character") << Attachments{ { "a\x01" "b", "x" } } << "m-hostile" << 0 << 0 << true;
    QTest::newRow("lone surrogate") << Attachments{ { QString::fromUtf16(u"s\xd800", 2), "x" } } << "m-hostile" << 0 << 0 << true;
    QTest::newRow("two names that encode alike")
        << Attachments{ { QString::fromUtf16(u"s\xd800", 2), "x" }, { QString::fromUtf16(u"s\xdc00", 2), "y" } } << "m-hostile" << 0 << 0 << true;
    // 100,000 empty attachments, all listed in the record that is sent.
    Attachments many;
    for (int i = 0; i < 100000; ++i)
        many.append({ QStringLiteral("a%1").arg(i), QByteArray() });
    QTest::newRow("100,000 attachments") << many << "m-hostile" << 0 << 0 << true;
    QTest::newRow("attachment past the offered size") << Attachments{ { "a.bin", "0123456789" } } << "m-hostile" << 0 << 0 << false;
    QTest::newRow("another id") << Attachments{} << "m-other" << 0 << 0 << true;
    QTest::newRow("packet of another level") << Attachments{} << "m-hostile" << 1 << 0 << true;
    QTest::newRow("record of another level") << Attachments{} << "m-hostile" << 0 << 1 << true;
}

void tst_TransportReceiving::hostileRecordRefused()
{
    QFETCH(Attachments, attachments);
    QFETCH(QString, recordId);
    QFETCH(int, packetSecrecy);
    QFETCH(int, recordSecrecy);
    QFETCH(bool, sizeOffered);

    // Two levels, so level 1's incomplete folder exists and can be checked empty.
    m_owner->levels = 2;
    startManager();
    CConnection connection(m_manager.get(), m_owner.get());
    connection.establish("hq");
    const PeerMessage offered = peerMessage(scratch(), "m-hostile", { "own" });
    PeerMessage sent = peerMessage(scratch(), recordId, { "own" }, attachments, packetSecrecy, recordSecrecy);
    // The offer always names "m-hostile". With sizeOffered false it names the size of a message
    // without attachments, while the record that is sent announces 10 bytes more.
    QCOMPARE(answerTo(connection, offer(offered, sizeOffered ? sent.size : -1)), int(CPacketMessageSendingResponse::AnswerReady));
    connection.send(record(sent));
    const auto error = lastOf<CPacketError>(connection.packets());
    QVERIFY(error);
    QVERIFY(error->whileReceiving);
    QCOMPARE(connection.protocol->incomingState(), 0);
    // Nothing is left at either level, the abonents file that a path escape would reach still
    // exists, and the id is free.
    QCOMPARE(folders(incomplete()), QStringList());
    QCOMPARE(folders(Global::incompleteMessagesDir(1)), QStringList());
    QVERIFY(QFileInfo::exists(Global::abonentsFilePath()));
    QVERIFY(m_manager->registers()->addReceivingMessage("m-hostile"));
}

void tst_TransportReceiving::placesMessage_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("held");       // "", "input" or "transit"
    QTest::addColumn<QStringList>("receivers"); // of the message
    QTest::addColumn<QStringList>("transitReceivers"); // of the transit information
    QTest::addColumn<bool>("asInput");
    QTest::addColumn<int>("inputCount");
    QTest::addColumn<int>("transitCount");
    QTest::addColumn<QStringList>("entries"); // of the transit folder

    // Transfer entries read "receiver:progress:state". Where the station itself is a receiver of a
    // message placed in transit/, its own entry ends at progress 100, while receivers still to be
    // sent start at 0:0.
    QTest::newRow("for us") << "p-own" << "" << QStringList{ "own", "north" } << QStringList{ "own" } << true << 1 << 0
                            << QStringList{};
    QTest::newRow("for others") << "p-others" << "" << QStringList{ "own", "north" } << QStringList{ "north" } << false << 0 << 1
                                << QStringList{ "own:100:2", "north:0:0" };
    QTest::newRow("for us and others") << "p-both" << "" << QStringList{ "own", "north", "south" }
                                       << QStringList{ "own", "south" } << true << 1 << 1
                                       << QStringList{ "own:100:2", "north:100:2", "south:0:0" };
    // Taken as input before: the sender, who missed that confirmation, learns of the delivery.
    QTest::newRow("held in input, no relay") << "p-held" << "input" << QStringList{ "own" } << QStringList{ "own" } << true
                                             << 1 << 0 << QStringList{};
    QTest::newRow("held in input, relay") << "p-held-relay" << "input" << QStringList{ "own", "north" }
                                          << QStringList{ "north" } << false << 1 << 1 << QStringList{ "north:0:0" };
    QTest::newRow("held in input, ours again with a relay") << "p-held-both" << "input" << QStringList{ "own", "north" }
                                                            << QStringList{ "own", "north" } << true << 1 << 1
                                                            << QStringList{ "north:0:0" };
    QTest::newRow("held in transit, now also ours") << "p-transit-own" << "transit" << QStringList{ "own", "north" }
                                                    << QStringList{ "own" } << true << 1 << 1 << QStringList{ "own:0:0", "north:0:0" };
    // Stopped after placing both folders: no second input folder is made.
    QTest::newRow("held in input and transit") << "p-both-held" << "both" << QStringList{ "own", "north" }
                                               << QStringList{ "own", "north" } << true << 1 << 1
                                               << QStringList{ "own:0:0", "north:0:0" };
}

void tst_TransportReceiving::placesMessage()
{
    QFETCH(QString, id);
    QFETCH(QString, held);
    QFETCH(QStringList, receivers);
    QFETCH(QStringList, transitReceivers);
    QFETCH(bool, asInput);
    QFETCH(int, inputCount);
    QFETCH(int, transitCount);
    QFETCH(QStringList, entries);

    MessagePlan plan(id, receivers);
    plan.sender = "hq";
    plan.attachmentSize = 3000;
    // The "both" row writes both folders, as a stop after placing both would leave them.
    if (held == "input" || held == "both")
        QVERIFY(!writeMessage(input(), "00000001", plan).isEmpty());
    if (held == "transit" || held == "both")
        QVERIFY(!writeMessage(transit(), "00000001", plan).isEmpty());
    startManager();
    CConnection connection(m_manager.get(), m_owner.get());
    connection.establish("hq");
    const PeerMessage message = peerMessage(scratch(), id, receivers, { { "a.bin", QByteArray(3000, 'a') } });
    // A held message is answered Held with no record or attachments, and the transit information
    // follows at once.
    if (held.isEmpty()) {
        receiveWhole(connection, message);
    } else {
        QCOMPARE(answerTo(connection, offer(message)), int(CPacketMessageSendingResponse::AnswerHeld));
    }
    connection.send(transitInfo(transitReceivers));
    bool confirmed = false;
    bool answer = false;
    // Up to twenty ticks for the placement to finish and confirm.
    for (int tick = 0; tick < 20 && !confirmed; ++tick) {
        connection.protocol->tick();
        confirmed = confirmedAsInput(connection.packets(), &answer);
    }
    QVERIFY(confirmed);
    QCOMPARE(answer, asInput);
    QCOMPARE(connection.protocol->incomingState(), 0);
    QCOMPARE(folders(incomplete()), QStringList());
    QCOMPARE(folders(input()).size(), inputCount);
    QCOMPARE(folders(transit()).size(), transitCount);
    if (transitCount > 0)
        QCOMPARE(transmitEntries(transit().absoluteFilePath(folders(transit()).first())), entries);
    for (const QDir& kind : { input(), transit() }) {
        for (const QString& folder : folders(kind)) {
            // Every folder made, and its files folder, gets the configured permissions.
            for (const QString& made : { folder, folder + QStringLiteral("/files") })
                QCOMPARE(Global::permissionsOf(kind.absoluteFilePath(made)), Global::configuredDirPermissions());
        }
    }
    // A message held in input/ but never journaled was being placed when the daemon stopped:
    // its journal row is written at the start.
    QCOMPARE(CTransportJournals::instance()->haveInputMessageReceived(id, 0), asInput || held == "input");
    QCoreApplication::processEvents(); // the queued hand-over of a transit message
    CDaemonLocker lock(m_owner->mutex());
    // messageById finds the id exactly when a transit folder exists.
    QCOMPARE(bool(m_manager->queues()->messageById(id)), transitCount > 0);
}

void tst_TransportReceiving::transitInfoPlacesOnlyWhatWasChecked_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QStringList>("resumed"); // asked on the next connection

    QTest::newRow("its check fails") << "check fails" << QStringList{ "a.bin@1000", "" };
    QTest::newRow("it names neither this station nor a receiver") << "names nobody" << QStringList{ "" };
    QTest::newRow("an older peer checked nothing since the first part") << "older" << QStringList{ "a.bin@1000", "" };
}

// A transit information places a message only when the check after it matched, when
// it names this station or a receiver of the message, and when every byte of the
// message was checked: else the part is kept, never dropped as a repeat, and the next
// connection completes it.
void tst_TransportReceiving::transitInfoPlacesOnlyWhatWasChecked()
{
    QFETCH(QString, fault);
    QFETCH(QStringList, resumed);
    const bool older = fault == "older";
    startManager();
    const QByteArray data = bytes(3000, 21);
    const PeerMessage message = peerMessage(scratch(), "m-transit " + fault, { "own" }, { { "a.bin", data } });
    {
        CConnection connection(m_manager.get(), m_owner.get());
        // older is passed to establish on both connections.
        connection.establish("hq", older);
        beginAttachment(connection, message);
        connection.send(part(data.left(1000), false));
        connection.sendCheck();
        connection.send(part(data.mid(1000), true));
        QCOMPARE(askNext(connection), QString());
        // The transit information is followed by a check of sixteen 'x' bytes, which cannot match
        // the digest; sendRaw sends both unchanged.
        if (fault == "check fails")
            connection.sendRaw(transitInfo({ "own" }) + checkFrame(QByteArray(16, 'x')));
        else
            connection.send(transitInfo({ fault == "names nobody" ? "nobody" : "own" }));
        connection.protocol->tick();
        const Packets packets = connection.packets();
        QVERIFY(!lastOf<CPacketMessageTransitInfoConfirmation>(packets));
        // Only the failed check goes without an error packet; the other two faults are answered
        // with one.
        QCOMPARE(bool(lastOf<CPacketError>(packets)), fault != "check fails");
        QCOMPARE(folders(input()), QStringList());
        QCOMPARE(folders(incomplete()).size(), 1);
        // "Повторный прием" never appears, so the kept part is not taken as a repeat.
        QCOMPARE(m_owner->workLog.filter("Повторный прием").size(), 0);
    }
    CConnection next(m_manager.get(), m_owner.get());
    next.establish("hq", older);
    QCOMPARE(answerTo(next, offer(message)), int(CPacketMessageSendingResponse::AnswerResume));
    QCOMPARE(sendAttachments(next, message), resumed);
    // An older version checks its data before its transit information.
    if (older)
        next.sendCheck();
    next.send(transitInfo({ "own" }));
    next.protocol->tick();
    bool asInput = false;
    QVERIFY(confirmedAsInput(next.packets(), &asInput));
    QVERIFY(asInput);
    QCOMPARE(readFile(input().absoluteFilePath(folders(input()).value(0)) + "/files/a.bin"), data);
}

void tst_TransportReceiving::heldInputCompleted_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("journaled");
    QTest::addColumn<QList<int>>("statuses"); // what message.states held; none: no file
    QTest::addColumn<QList<int>>("expected");
    QTest::addColumn<int>("notices");

    const QList<int> received{ CMessageStatusModel::Created, CMessageStatusModel::Received };
    const QList<int> viewed = received + QList<int>{ CMessageStatusModel::Viewed };
    QTest::newRow("stopped before the statuses") << "h-none" << false << QList<int>() << received << 1;
    QTest::newRow("stopped before the journal") << "h-states" << false << received << received << 1;
    QTest::newRow("journaled, statuses lost") << "h-journal" << true << QList<int>() << received << 0;
    QTest::newRow("whole, viewed since") << "h-whole" << true << viewed << viewed << 0;
}

// The receiving daemon stopped while it placed a message of its own in input/; the
// sender, never confirmed, offers it again: what was cut short is done then, once.
void tst_TransportReceiving::heldInputCompleted()
{
    QFETCH(QString, id);
    QFETCH(bool, journaled);
    QFETCH(QList<int>, statuses);
    QFETCH(QList<int>, expected);
    QFETCH(int, notices);

    MessagePlan plan(id, { "own" });
    plan.sender = "hq";
    // No transfer record is written for the held message.
    plan.withTransmitInfo = false;
    const QString folder = writeMessage(input(), "00000001", plan);
    QVERIFY(!folder.isEmpty());
    COrmixMessage record;
    QCOMPARE(record.load(QDir(folder)), QString());
    // message.states is written only when the row lists statuses.
    if (!statuses.isEmpty()) {
        CMessageStatuses file;
        file.messageId = id;
        CMessageStatusModel* history = file.insertModel(QString());
        for (int status : qAsConst(statuses))
            history->addStatus(QDateTime::currentDateTime(), CMessageStatusModel::Status(status), QString());
        QCOMPARE(file.save(QDir(folder)), QString());
    }
    // The journal row exists only in the rows marked journaled.
    if (journaled)
        QVERIFY(CTransportJournals::instance()->addReceivedInputMessage(record, QDateTime::currentDateTime()));
    startManager();
    CConnection connection(m_manager.get(), m_owner.get());
    connection.establish("hq");
    QCOMPARE(answerTo(connection, offer(peerMessage(scratch(), id, { "own" }))),
             int(CPacketMessageSendingResponse::AnswerHeld));
    connection.send(transitInfo({ "own" }));
    // The confirmation is read right after the send, without a tick.
    bool asInput = false;
    QVERIFY(confirmedAsInput(connection.packets(), &asInput));
    QVERIFY(asInput);

    CMessageStatuses file;
    QCOMPARE(file.load(QDir(folder)), QString());
    QList<int> history;
    for (int row = 0; file.model(QString()) && row < file.model(QString())->rowCount(); ++row)
        history << file.model(QString())->item(row)->status;
    // Statuses that exist are kept, as Viewed is kept in "whole, viewed since"; missing ones
    // become Created and Received. A task goes to the interface only for a message that was not
    // journaled.
    QCOMPARE(history, expected);
    QVERIFY(CTransportJournals::instance()->haveInputMessageReceived(id, 0));
    QCOMPARE(taskFiles(Global::tasksToInterfaceDir(0)).size(), notices);
    // No second input folder is made.
    QCOMPARE(folders(input()), QStringList{ "00000001" });
}

void tst_TransportReceiving::heldTransitGetsNewReceivers()
{
    MessagePlan plan("p-merge", { "north", "south" });
    plan.sender = "hq";
    const QString folder = writeMessage(transit(), "00000001", plan);
    CTransmitInfo info;
    QCOMPARE(info.load(QDir(folder)), QString());
    // north is half sent, and south is done and marked NotOurs.
    info.info("north")->progress = 50;
    info.info("south")->progress = 100;
    info.info("south")->state = CTransmitInfo::Info::NotOurs;
    QCOMPARE(info.save(QDir(folder)), QString());
    startManager();
    CConnection connection(m_manager.get(), m_owner.get());
    connection.establish("hq");
    const PeerMessage message = peerMessage(scratch(), "p-merge", { "north", "south" });
    // Two rounds; the second must change nothing.
    for (int round = 0; round < 2; ++round) {
        QCOMPARE(answerTo(connection, offer(message)), int(CPacketMessageSendingResponse::AnswerHeld));
        connection.send(transitInfo({ "south" }));
        connection.protocol->tick();
        bool asInput = true;
        QVERIFY(confirmedAsInput(connection.packets(), &asInput));
        QVERIFY(!asInput);
        // south comes back at 0:0 while north keeps its 50.
        QCOMPARE(transmitEntries(folder), QStringList({ "north:50:0", "south:0:0" }));
    }
    // The second round logs that the transit information holds no new data.
    QVERIFY(m_installation->logText().contains("В транзитной информации нет новых данных"));
}

// A relay stopped after placing a message in transit/, before its journal rows: the
// sender offers it again, and the rows are written then, once.
void tst_TransportReceiving::heldTransitJournaledWhenCutShort()
{
    MessagePlan plan("p-unjournaled", { "north" });
    plan.sender = "hq";
    QVERIFY(!writeMessage(transit(), "00000001", plan).isEmpty());
    startManager();
    CConnection connection(m_manager.get(), m_owner.get());
    connection.establish("hq");
    const PeerMessage message = peerMessage(scratch(), "p-unjournaled", { "north" });
    // The relay starts with no journal rows for the id.
    QVERIFY(CTransportJournals::instance()->journaledTransitReceivers("p-unjournaled", 0).isEmpty());
    for (int round = 0; round < 2; ++round) {
        QCOMPARE(answerTo(connection, offer(message)), int(CPacketMessageSendingResponse::AnswerHeld));
        connection.send(transitInfo({ "north" }));
        connection.protocol->tick();
        bool asInput = true;
        QVERIFY(confirmedAsInput(connection.packets(), &asInput));
        QVERIFY(!asInput);
        // After each round there is exactly one row, for north.
        QCOMPARE(CTransportJournals::instance()->journaledTransitReceivers("p-unjournaled", 0), QStringList({ "north" }));
    }
    // The cut-short notice is logged once across both rounds.
    QCOMPARE(m_installation->logText().count("Прием транзитного сообщения с id 'p-unjournaled' был прерван до записи в журнал транзитных"), 1);
}

// A relay stopped after adding a receiver to a held message's transfer record, before
// that receiver's journal row: the sender offers it again, and the row is written then,
// once, beside the rows it already had.
void tst_TransportReceiving::mergedReceiversJournaledWhenCutShort()
{
    MessagePlan plan("p-merged", { "north", "south" });
    plan.sender = "hq";
    const QString folder = writeMessage(transit(), "00000001", plan);
    QVERIFY(!folder.isEmpty());
    startManager();
    COrmixMessage held;
    QCOMPARE(held.load(QDir(folder)), QString());
    // Only north is journaled, though the record names both receivers.
    QVERIFY(CTransportJournals::instance()->addTransitMessage(held, QDateTime::currentDateTime(), "hq", { "north" }));
    CConnection connection(m_manager.get(), m_owner.get());
    connection.establish("hq");
    const PeerMessage message = peerMessage(scratch(), "p-merged", { "north", "south" });
    for (int round = 0; round < 2; ++round) {
        QCOMPARE(answerTo(connection, offer(message)), int(CPacketMessageSendingResponse::AnswerHeld));
        connection.send(transitInfo({ "north", "south" }));
        connection.protocol->tick();
        bool asInput = true;
        QVERIFY(confirmedAsInput(connection.packets(), &asInput));
        QVERIFY(!asInput);
    }
    // Rows are read sorted, one per receiver, with no duplicate north.
    CJournalReader reader(*m_installation, 0, QStringLiteral("merged"));
    QCOMPARE(reader.rows("SELECT receiverFiltered FROM transitMessages WHERE messageId = 'p-merged' ORDER BY receiverFiltered"),
             (QList<QVariantList>{ { "north" }, { "south" } }));
    // The cut-short notice is logged once across both rounds.
    QCOMPARE(m_installation->logText().count("Прием транзитного сообщения с id 'p-merged' был прерван до записи в журнал транзитных"), 1);
}

void tst_TransportReceiving::copyFailureAnswersPeer()
{
    MessagePlan plan("p-copy", { "own", "north" });
    plan.sender = "hq";
    // A 20000-byte attachment keeps the copy running right after the transit information.
    plan.attachmentSize = 20000;
    const QString folder = writeMessage(input(), "00000001", plan);
    startManager();
    CConnection connection(m_manager.get(), m_owner.get());
    connection.establish("hq");
    const PeerMessage message = peerMessage(scratch(), "p-copy", { "own", "north" });
    QCOMPARE(answerTo(connection, offer(message)), int(CPacketMessageSendingResponse::AnswerHeld));
    // Naming only north makes the held input message go to transit/ by copy.
    connection.send(transitInfo({ "north" }));
    QCOMPARE(connection.protocol->incomingState(), int(CIncomingTransfer::Copying));
    // The source goes away while the copy runs.
    QVERIFY(QDir(folder).removeRecursively());
    // The ticks are bounded, in case the copy never reports its end.
    for (int tick = 0; tick < 50 && connection.protocol->incomingState() != 0; ++tick)
        connection.protocol->tick();
    const Packets packets = connection.packets();
    QVERIFY(lastOf<CPacketError>(packets));
    QVERIFY(!lastOf<CPacketMessageTransitInfoConfirmation>(packets));
    // The copier's reason ends its own sentence; the line does not end it twice.
    const QStringList failures = m_owner->workLog.filter("2 Ошибка копирования каталога сообщения. ");
    QCOMPARE(failures.size(), 1);
    // The reason's own full stop must not be followed by a second one.
    QVERIFY2(failures.first().contains(". Сброс передачи текущего сообщения.") && !failures.first().contains(".."),
             qPrintable(failures.first()));
    // No transit folder is left, and the id is free.
    QCOMPARE(folders(transit()), QStringList());
    QVERIFY(m_manager->registers()->addReceivingMessage("p-copy"));
}

void tst_TransportReceiving::resetKeepsProgress()
{
    startManager();
    const QByteArray data = bytes(400 * 1024, 6);
    const PeerMessage message = peerMessage(scratch(), "m-reset", { "own" }, { { "a.bin", data } });
    CConnection connection(m_manager.get(), m_owner.get());
    connection.establish("hq");
    beginAttachment(connection, message);
    // The 100 KiB limit still sends one full 256 KiB part.
    sendFrom(connection, data, 0, 100 * 1024);
    connection.sendCheck();
    connection.send(frameOf(CPacketMessageReset()));
    // The reset ends the reception at once, without a tick.
    QCOMPARE(connection.protocol->incomingState(), 0);
    const QString folder = incomplete().absoluteFilePath(folders(incomplete()).value(0));
    QCOMPARE(QFileInfo(folder + "/files/a.bin").size(), qint64(256 * 1024));
    // 64 is 256 KiB of 400 KiB as a percentage.
    QCOMPARE(transmitEntries(folder), QStringList({ "hq:64:0" }));
    QVERIFY(m_manager->registers()->addReceivingMessage("m-reset"));
}

void tst_TransportReceiving::peerSendingErrorFreesMessage()
{
    startManager();
    const PeerMessage message = peerMessage(scratch(), "m-error", { "own" });
    CConnection first(m_manager.get(), m_owner.get());
    first.establish("hq");
    QCOMPARE(answerTo(first, offer(message)), int(CPacketMessageSendingResponse::AnswerReady));
    CConnection second(m_manager.get(), m_owner.get(), QString(), 2);
    second.establish("hq");
    // The second connection gets Busy while the first holds the id.
    QCOMPARE(answerTo(second, offer(message)), int(CPacketMessageSendingResponse::AnswerBusy));
    CPacketError error;
    error.whileReceiving = false;
    first.send(frameOf(error));
    QCOMPARE(first.protocol->incomingState(), 0);
    // Once the first connection hears the sender's error, the id is free for the second.
    QCOMPARE(answerTo(second, offer(message)), int(CPacketMessageSendingResponse::AnswerReady));
}

void tst_TransportReceiving::deletedWhileReceivingDisconnects()
{
    startManager();
    const QByteArray data = bytes(600 * 1024, 7);
    const PeerMessage message = peerMessage(scratch(), "m-deleted", { "own" }, { { "a.bin", data } });
    CConnection connection(m_manager.get(), m_owner.get());
    connection.establish("hq");
    beginAttachment(connection, message);
    connection.sent();
    {
        CDaemonLocker lock(m_owner->mutex());
        // The mark is set under the daemon's lock while the message is being received.
        m_manager->queues()->messageById("m-deleted")->deleted = true;
    }
    connection.send(part(data.left(1000), false));
    // The next part makes the receiver send "0:71" and start disconnecting.
    QVERIFY(connection.sent().contains("0:71"));
    QCOMPARE(connection.protocol->protocolState(), int(CTransportProtocol::StateDisconnecting));
}

void tst_TransportReceiving::taskConfirmed_data()
{
    QTest::addColumn<bool>("whole");
    QTest::newRow("a task that decodes") << true;
    QTest::newRow("its last byte lost") << false;
}

// Only a task that decodes is confirmed: the peer keeps any other and sends it again.
void tst_TransportReceiving::taskConfirmed()
{
    QFETCH(bool, whole);
    startManager();
    CConnection connection(m_manager.get(), m_owner.get());
    connection.establish("hq");
    CPacketTask task;
    task.task = statusTask("unknown", "hq", "own", 4);
    if (!whole)
        task.task.chop(1);
    // The cut task loses its last byte, so it does not decode.
    connection.send(frameOf(task));
    const QStringList sent = connection.sent();
    // Type 79 goes out only for the whole task, and type 68 only for the cut one.
    QCOMPARE(sent.contains(QString::number(79)), whole);
    QCOMPARE(sent.contains(QString::number(68)), !whole);
    // The task packet is logged either way.
    QVERIFY(m_owner->workLog.contains("0 Получен пакет с задачей"));
}

// Two peers at once into the same level: each message gets a folder of its own.
void tst_TransportReceiving::twoReceptionsAtOnce()
{
    startManager();
    const PeerMessage fromHq = peerMessage(scratch(), "m-hq", { "own" }, { { "a", bytes(300 * 1024, 8) } });
    const PeerMessage fromNorth = peerMessage(scratch(), "m-north", { "own" }, { { "a", bytes(300 * 1024, 9) } });
    CConnection hq(m_manager.get(), m_owner.get());
    hq.establish("hq");
    CConnection north(m_manager.get(), m_owner.get());
    north.establish("north");
    QCOMPARE(answerTo(hq, offer(fromHq)), int(CPacketMessageSendingResponse::AnswerReady));
    QCOMPARE(answerTo(north, offer(fromNorth)), int(CPacketMessageSendingResponse::AnswerReady));
    hq.send(record(fromHq));
    north.send(record(fromNorth));
    // Both records are stored, each in a folder of its own.
    QCOMPARE(folders(incomplete()).size(), 2);
    QCOMPARE(askNext(hq), QString("a@0"));
    QCOMPARE(askNext(north), QString("a@0"));
    sendFrom(hq, fromHq.contents.value("a"), 0);
    sendFrom(north, fromNorth.contents.value("a"), 0);
    QCOMPARE(askNext(hq), QString());
    QCOMPARE(askNext(north), QString());
    hq.send(transitInfo({ "own" }));
    north.send(transitInfo({ "own" }));
    hq.protocol->tick();
    north.protocol->tick();
    QCOMPARE(folders(input()).size(), 2);
    QSet<QByteArray> contents;
    for (const QString& name : folders(input()))
        contents.insert(readFile(input().absoluteFilePath(name) + "/files/a"));
    // Each peer's content is placed once and kept apart from the other's.
    QCOMPARE(contents, QSet<QByteArray>({ fromHq.contents.value("a"), fromNorth.contents.value("a") }));
}

// Another process fills the disk while parts arrive: the peer hears of it, the operator
// reads at once that the disk is full, the parts the peer sent before it heard are no
// protocol errors, only what reached the file counts, and the reception resumes once
// there is room.
void tst_TransportReceiving::fullDiskAnswersPeer()
{
    const QString messages = Global::messagesDir(0).absolutePath();
    QVERIFY(QDir().mkpath(messages));
    QProcess mount;
    // A 2 MiB tmpfs over level 0's messages folder, so the disk can be filled quickly.
    mount.start("mount", { "-t", "tmpfs", "-o", "size=2m,mode=0700", "tmpfs", messages });
    if (!mount.waitForFinished(10000) || mount.exitStatus() != QProcess::NormalExit || mount.exitCode() != 0)
        QSKIP("No small tmpfs can be mounted here (needs root and mount rights); the full disk is not tested.");
    // The lazy unmount runs on every way out of the test.
    auto unmount = qScopeGuard([&] { QProcess::execute("umount", { "-l", messages }); });

    startManager();
    const QByteArray data = bytes(1024 * 1024, 10);
    const PeerMessage message = peerMessage(scratch(), "m-full", { "own" }, { { "a.bin", data } });
    const QString filler = messages + "/filler";
    {
        CConnection connection(m_manager.get(), m_owner.get());
        connection.establish("hq");
        beginAttachment(connection, message);
        // The check covers the record, so the folder survives the later cut.
        connection.sendCheck();
        QFile fill(filler);
        QVERIFY(fill.open(QIODevice::WriteOnly));
        const QByteArray block(64 * 1024, 'f');
        // Fills until a write or a flush fails.
        while (fill.write(block) == block.size() && fill.flush()) {
        }
        fill.close();
        // The 1 MiB attachment cannot fit on the full disk.
        sendFrom(connection, data, 0);
        const auto error = lastOf<CPacketError>(connection.packets());
        QVERIFY(error);
        QVERIFY(error->whileReceiving);
        QCOMPARE(connection.protocol->incomingState(), 0);
        // The anchored pattern expects one line starting "2 Диск заполнен" that names the id and
        // the peer.
        QCOMPARE(m_owner->workLog.filter(QRegularExpression("^2 Диск заполнен: сообщение с id 'm-full' от абонента 'hq'")).size(), 1);
        // Sends again, as a peer that has not yet heard of the error would.
        sendFrom(connection, data, 0);
        connection.send(frameOf(CPacketMessageAttachRequest()));
        QCOMPARE(connection.protocol->errorCount(), 0);
        QCOMPARE(connection.protocol->protocolState(), int(CTransportProtocol::StateWorking));
        QVERIFY(m_owner->workLog.filter("Превышено количество ошибок").isEmpty());
        connection.peer->disconnectFromAbonent();
        connection.protocol->tick();
    }
    // What stays is shorter than 1 MiB and matches the start of the data.
    const QString folder = incomplete().absoluteFilePath(folders(incomplete()).value(0));
    const qint64 kept = QFileInfo(folder + "/files/a.bin").size();
    QVERIFY(kept < data.size());
    QCOMPARE(readFile(folder + "/files/a.bin"), data.left(int(kept)));
    // Removing the filler makes room again.
    QVERIFY(QFile::remove(filler));

    CConnection connection(m_manager.get(), m_owner.get());
    connection.establish("hq");
    QCOMPARE(answerTo(connection, offer(message)), int(CPacketMessageSendingResponse::AnswerResume));
    // The reception resumes exactly at the kept size.
    QCOMPARE(askNext(connection), QString("a.bin@%1").arg(kept));
    sendFrom(connection, data, kept);
    QCOMPARE(askNext(connection), QString());
    QCOMPARE(readFile(folder + "/files/a.bin"), data);
}

QTEST_GUILESS_MAIN(tst_TransportReceiving)
#include "tst_transportreceiving.moc"
