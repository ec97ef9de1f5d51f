// libFuzzer harness of the receiving side of a connection between two transport
// daemons: the receiving direction (CIncomingTransfer), the part on disk and the
// placer of received messages, over a test installation, driven by a sequence of the
// peer's packets and of what the link reports between them (a hash check that matched,
// one that failed, a tick, the peer's sending error). The installation, the manager with
// its abonents and the journal are made once; each input is one connection over an empty
// store: before it, what the input before left is taken away (the store's folders, the
// messages and tasks of the queues, the journal's rows), so that an input does the same
// whatever ran before it and a saved input fails again on its own.
// Besides what the sanitizers report, the direction must hold its state invariants after
// every step, and a message it placed must hold each attachment at the size its record
// gives.
//
// Input: records of one byte of kind, a 16-bit big-endian length and that many bytes:
// kinds 0 to 15 are the payload of packet 64 + kind, 16 a matched check, 17 a failed
// one, 18 a tick, 19 the peer's sending error. Seeds: fuzzseeds/fuzz_incomingtransfer/
// beside this file.
#include "../manager/managerfixture.h"
#include "cconnectionmanager.h"
#include "cdaemonlocker.h"
#include "cincomingtransfer.h"
#include "cpacket.h"
#include "cpinnedjournal.h"
#include "csettings.h"
#include "ctestinstallation.h"
#include "ctransferhost.h"
#include "ctransportjournals.h"
#include "ctransportpacketsfactory.h"
#include "global.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QSqlQuery>
#include <QtEndian>

#include <cstddef>
#include <cstdint>
#include <memory>

using namespace ManagerFixture;

namespace {

enum Kind {
    CheckMatched = 16,
    CheckFailed = 17,
    Tick = 18,
    PeerSendingError = 19,
    Kinds = 20
};

// The connection as the receiving direction sees it: what it writes is dropped, its end
// stops the input.
class CFuzzHost : public CTransferHost
{
public:
    void writePacket(const CPacket&) override {}
    bool peerChecks() const override { return true; }
    void checkSentPackets() override {}
    void endConnection(char, const QString&, int, const QString&) override { ended = true; }
    void addError() override {}
    void restartAnswerTimer() override {}
    void stopAnswerTimer() override {}
    qint64 answerElapsed() const override { return 0; }
    void workLog(int, const QString&) override {}
    QString peerName() const override { return QStringLiteral("hq"); }
    QString peerFilteredName() const override { return QStringLiteral("hq"); }
    void markUseful() override {}
    bool keepsConnection() const override { return false; }
    int freeWriteSpace() const override { return 1 << 16; }
    void ownWorkFound() override {}
    void peerWorkFound() override {}
    bool announceNothingToSend() override { return false; }

    bool ended = false;
};

// The process's installation, settings, journal and manager, made once.
struct CWorld
{
    CWorld()
    {
        installation.writeSetting(QStringLiteral("Details/transportProtocolFreeSpaceBuffer"), 0);
        installation.writeSetting(QStringLiteral("Details/copyBlockSizeKb"), 1);
        CSettings::resetShared();
        writeAbonents(QStringLiteral("own"), { AbonentSpec("hq"), AbonentSpec("north"), AbonentSpec("south", "north") });
        CTransportJournals::instance()->open();
        journal = std::make_unique<CPinnedJournal>(0, QStringLiteral("fuzz_incomingtransfer"), CPinnedJournal::ReadWrite);
        // Without it inputs would find the rows of those before.
        const QString error = journal->open();
        if (!error.isEmpty())
            qFatal("fuzz_incomingtransfer: the journal does not open: %s", qPrintable(error));
        // Its deletions need not reach the disk.
        QSqlQuery(journal->database()).exec(QStringLiteral("PRAGMA synchronous=OFF"));
        QSqlQuery(journal->database()).exec(QStringLiteral("PRAGMA journal_mode=MEMORY"));
        manager = std::make_unique<CConnectionManager>(&owner);
        manager->init();
    }
    ~CWorld()
    {
        manager.reset();
        journal.reset();
        CTransportJournals::deleteInstance();
    }

    CTestInstallation installation;
    CManagerOwnerStandIn owner;
    // A second connection to the journal, which takes the input's rows away.
    std::unique_ptr<CPinnedJournal> journal;
    qint64 journalChanges = -1; // as the journal counted them after the last rows were taken
    std::unique_ptr<CConnectionManager> manager;
};

CWorld& world()
{
    static int argc = 1;
    static char name[] = "fuzz_incomingtransfer";
    static char* argv[] = { name, nullptr };
    static QCoreApplication application(argc, argv);
    static CWorld made;
    return made;
}

// The payload decoded exactly, as the link layer takes it; null otherwise.
std::unique_ptr<CPacket> packetOf(quint16 type, const QByteArray& payload)
{
    CTransportPacketsFactory factory;
    std::unique_ptr<CPacket> packet(factory.create(type));
    if (!packet)
        return nullptr;
    QDataStream stream(payload);
    stream.setVersion(CPacket::StreamVersion);
    packet->fromDataStream(stream);
    if (stream.status() != QDataStream::Ok || !stream.atEnd())
        return nullptr;
    return packet;
}

void step(CIncomingTransfer& transfer, int kind, const QByteArray& payload)
{
    switch (kind) {
    case CheckMatched:
        transfer.keepVerified();
        break;
    case CheckFailed:
        transfer.dropUnverified();
        break;
    case Tick:
        transfer.step();
        break;
    case PeerSendingError:
        transfer.failedAtPeer();
        break;
    default:
        if (const std::unique_ptr<CPacket> packet = packetOf(quint16(CPacket::FirstUpperType + kind), payload))
            transfer.handlePacket(*packet);
        break;
    }
}

// Every attachment of every message placed in "input/" at the size its record gives.
bool placedWhole()
{
    const QDir input = Global::inputMessagesDir(0);
    for (const QString& name : input.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QDir folder(input.absoluteFilePath(name));
        COrmixMessage message;
        if (!message.load(folder).isEmpty())
            return false;
        for (const MessageAttach& attach : message.attachments) {
            if (QFileInfo(folder.absoluteFilePath(QStringLiteral("files/") + attach.name)).size() != attach.storedSize)
                return false;
        }
    }
    return true;
}

// The journal's count of changes made by its other connections.
qint64 journalChanges(const QSqlDatabase& journal)
{
    QSqlQuery query(journal);
    return query.exec(QStringLiteral("PRAGMA data_version")) && query.next() ? query.value(0).toLongLong() : -1;
}

// What an input left, taken away: its folders of the store, then its messages out of the
// queues (as the operator's deletion takes one; a task left, which few inputs leave, has
// the queues loaded afresh from the emptied store), and its journal rows.
void clearInput(CWorld& made)
{
    QDir(Global::messagesDir(0).absolutePath()).removeRecursively();
    QDir(Global::tasksDir(0).absolutePath()).removeRecursively();
    CAbonentQueues& queues = *made.manager->queues();
    if (queues.taskCount() > 0) {
        made.manager->init();
    } else {
        for (const MessageDirType dirType : { MessageDirIncomplete, MessageDirInput, MessageDirOutput, MessageDirDraft, MessageDirTransit }) {
            for (const CAbonentQueues::TransmitMessagePtr& message : queues.messages(dirType)) {
                CDaemonLocker lock(made.owner.mutex());
                queues.dropMessage(message);
            }
        }
    }
    const QSqlDatabase journal = made.journal->database();
    const qint64 changes = journalChanges(journal);
    if (changes != made.journalChanges) {
        QSqlQuery query(journal);
        for (const char* table : { "inputMessages", "outputMessages", "transitMessages" })
            query.exec(QStringLiteral("DELETE FROM %1").arg(QLatin1String(table)));
        made.journalChanges = changes;
    }
}

} // namespace

// The tree needs no durability: what the direction syncs to disk (parts, records, journal
// rows) is as good as synced, as on a memory file system, whatever TMPDIR holds it.
extern "C" int fsync(int)
{
    return 0;
}

extern "C" int fdatasync(int)
{
    return 0;
}

// Large allocations (a length read from a damaged packet) have their shadow cleared by
// writing it, not by mapping it afresh: the same checks, without a flush of the page
// tables per allocation.
extern "C" const char* __asan_default_options()
{
    return "clear_shadow_mmap_threshold=1073741824";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CWorld& made = world();
    CConnectionManager& manager = *made.manager;
    clearInput(made);
    CFuzzHost host;
    {
        CIncomingTransfer transfer(host, manager.queues(), manager.registers(), manager.taskRouter(), &made.owner);
        transfer.reset();
        size_t offset = 0;
        while (offset + 3 <= size && !host.ended) {
            const int kind = data[offset] % Kinds;
            const size_t length = qMin<size_t>(qFromBigEndian<quint16>(data + offset + 1), size - offset - 3);
            step(transfer, kind, QByteArray(reinterpret_cast<const char*>(data + offset + 3), int(length)));
            offset += 3 + length;
            if (!transfer.holdsInvariants())
                __builtin_trap();
        }
        transfer.stop(true);
    }
    // What the direction left for the main thread's loop (a transit message to load).
    QCoreApplication::sendPostedEvents();
    if (!placedWhole())
        __builtin_trap();
    return 0;
}
