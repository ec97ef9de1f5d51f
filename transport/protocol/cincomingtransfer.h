#pragma once

#include "cabonentqueues.h"
#include "cmessageprogress.h"
#include "creceivedmessageplacer.h"
#include "creceivedpart.h"

class CAbstractManagerOwner;
class CConnectionRegisters;
class CPacket;
class CPacketMessageTransitInfo;
class CTaskRouter;
class CTransferHost;

// The receiving direction of a connection: answers the peer's offers and takes its work
// in, a message's record into a new folder of "incomplete/", then its attachments, then
// its transit information, after which the placer puts it where it belongs; tasks are
// handed to the manager. Nothing the peer sends picks a path: the record must name the
// offered message, and its attachment names must stay inside the folder's "files/".
// The part on disk (CReceivedPart) keeps only what a matched hash check covered, and
// a message is placed only once all of it is.
//
// Thread: the connection's. The daemon mutex is taken for the shared records.
class CIncomingTransfer
{
public:
    // The states, with what holds in each (checked by holdsInvariants()). In every state
    // but Idle the offered id is in the manager's receiving list.
    enum State {
        Idle = 0,               // no message, no id, no attachment open
        OfferAccepted = 1,      // answered ready; the record is due, no message yet
        RecordStored = 2,       // a message; the next attachment request is due
        ReceivingParts = 3,     // a message; its attachment open for appending
        WaitingTransitInfo = 4, // a message, whole; the transit information is due
        Copying = 5,            // a message; the placer copies its folder
        Finishing = 6           // a message; the placer places it on the next tick
    };

    CIncomingTransfer(CTransferHost& host, CAbonentQueues* queues, CConnectionRegisters* registers, CTaskRouter* router,
                      CAbstractManagerOwner* owner);

    int state() const { return m_state; }
    bool holdsInvariants() const;

    void reset();
    // The connection ends; working: it had got past the visiting cards.
    void stop(bool working);
    // Once per tick while the connection works.
    void step();
    // False when the packet is not this direction's or not expected now.
    bool handlePacket(const CPacket& packet);
    // The peer's sending side gave up: the message may come again over any connection.
    void failedAtPeer();
    // A hash check of the link matched: everything written so far arrived intact, and the
    // part's record of it says so.
    void keepVerified();
    // The reception ends, or the link is not to be trusted: the attachments go back to
    // what the last matched check covered, so that a resumption asks for the rest
    // again; a record no check covered goes with its folder.
    void dropUnverified();
    // The level whose logs hear of the message in hand; -1 with none.
    int workLevel() const;

private:
    Q_DISABLE_COPY(CIncomingTransfer)

    void onOffer(const CPacket& packet);
    int answerOffer(int secrecy, const QString& id, qint64 size);
    int answerHeldMessage(const QString& id);
    void refuseIdOfAnotherLevel(const QString& id, int heldLevel);
    bool passesOver(const CPacket& packet);
    void onMessageRecord(const CPacket& packet);
    QString storeRecord(int secrecy, const QByteArray& bytes);
    QString writeRecord(const QDir& folder, const QByteArray& bytes) const;
    bool levelWritable(int secrecy);
    static QString writeNewFile(const Platform::FolderHandle& held, const QDir& folder, const QString& name,
                                const QByteArray& bytes);
    QByteArray ownerRecord() const;
    QString checkRecord(const COrmixMessage& message, int secrecy) const;
    void beginMessage();
    void onAttachRequest();
    void onAttachPart(const CPacket& packet);
    bool holdsPart() const;
    void onTransitInfo(const CPacketMessageTransitInfo& packet);
    void onReset();
    void onTask(const CPacket& packet);
    void followPlacing(CReceivedMessagePlacer::Step step);
    void confirmTransitInfo();
    void startProgress(qint64 headerSize);
    void saveProgress();
    void fail(const QString& text);
    void failWriting(const QString& text);
    bool reportFullDisk(const QString& path);
    void refusePeer();
    // Tells the peer that this side could not take what it sent; forGood: nor ever will.
    void writeError(bool forGood = false);
    void abandon();
    bool messageDeleted() const;

    CTransferHost& m_host;
    CAbonentQueues* const m_queues;
    CConnectionRegisters* const m_registers;
    CTaskRouter* const m_router;
    CAbstractManagerOwner* const m_owner;
    int m_state = Idle;
    CAbonentQueues::TransmitMessagePtr m_message;
    CReceivedPart m_part; // of m_message, while it lies in "incomplete/"
    qint64 m_recordSize = 0;
    // This side gave the peer's transfer up: what the peer sent for it before it heard so
    // is passed over, up to its next offer.
    bool m_passingOver = false;
    bool m_resuming = false; // a part held here is resumed: its first request says from where
    CMessageProgress m_progress;
    QString m_receivingId;
    int m_offeredSecrecy = 0;
    qint64 m_offeredSize = 0;
    // The levels whose folders this connection found writable, one bit each: a level is
    // tried once per connection, not once per message (a file made and removed each time).
    unsigned m_writableLevels = 0;
    CReceivedMessagePlacer m_placer;
};
