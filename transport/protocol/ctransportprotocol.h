#pragma once

#include "cbaseprotocol.h"
#include "cabonentqueues.h"
#include "ccheckedpackets.h"
#include "cconnectionregisters.h"
#include "cidleend.h"
#include "cincomingtransfer.h"
#include "cmessageprogress.h"
#include "ckeyproof.h"
#include "coutgoingtransfer.h"
#include "cpeerrelease.h"
#include "ctransferhost.h"

#include <QElapsedTimer>

class CAbstractManagerOwner;
class CConnectionManager;
class CPacketError;

// The upper layer of one connection between two transport daemons: the version
// exchange, the visiting cards and their checks (on a channel that knows the peer's
// address, a card is believed only from the address the directory gives the abonent),
// the one connection per abonent and channel type, the error count, the end of an idle
// connection (CIdleEnd) and the answer time-out of every state that waits for the peer; it hands
// each packet of the working connection to the sending direction (COutgoingTransfer)
// or the receiving one (CIncomingTransfer), which reach it back as their CTransferHost.
//
// A packet that changes what the other side keeps or reports (an offer, its answer,
// an attachment answer, a transit information and its confirmation, a task and its
// confirmation) goes with a hash check right after it, and so does the visiting card:
// CCheckedPackets is the one list of them, for both sides; towards a peer of this release
// those written in one tick after the card share one check after the last (a receiver of
// this release holds several before one check). Nothing of the peer's card (its
// name, its silence limit, whether it checks) is believed before the check after it has
// matched. A card of this release is then followed by the key proof both ways (a random
// value from each side, packets 80 and 81; CKeyProof says who proves when): with a key
// set for the abonent (CAbonentKeys) the peer must prove it, and until the proofs are
// through nothing of the peer is believed and nothing is sent but the proof. A dedicated
// line takes only the abonent whose settings name it (CChannel::mayBeAbonent). A card of another release
// (the previous one, another implementation of the packet table), which sends no check,
// is believed only when the abonent has no key, "Details/transportRefusePreviousRelease"
// is off and the abonent was never seen to check (CPeerRelease); its packets are
// taken at once, after the checks of their fields; the work log says what that risks.
// A card of this release's text that the line changed is a line error.
//
// Thread: runs entirely in the plug-in's connection thread, like its base. The
// manager's operations lock the daemon mutex themselves.
class CTransportProtocol : public CBaseProtocol, private CTransferHost
{
    Q_OBJECT

public:
    enum { ProtocolVersion = 16 };

    enum DisconnectReason : char {
        ReasonVersion = 64,
        ReasonIdle = 65,
        ReasonErrors = 66,
        ReasonDuplicate = 67,
        ReasonSelf = 68,
        ReasonWrongAbonent = 69,
        ReasonIncomingDeleted = 71,
        ReasonKey = 72
    };

    // The connection's states, with what holds in each (checked where a packet is
    // handled). Outside StateWorking and StateDisconnecting both directions are idle;
    // the answer time-out runs in the states that wait for the peer. The handlers ask
    // what a state allows by name (the .cpp's predicates), never by the order of the
    // numbers.
    enum State {
        StateNew = 0,               // nothing sent; our version goes on the first tick
        StateVersionSent = 1,       // our version sent; the peer's is due
        StateWaitingCompatible = 2, // the peer's version is newer; its compatibility answer is due
        StateInfoSent = 3,          // the versions agree, our card sent; the peer's card is due
        StateWorking = 4,           // the peer known and the only one on this channel type
        StateDisconnecting = 5,     // the end said; no packet counts as an error any more
        StateProving = 6            // the peer's checked card of this release taken; the key proofs are due
    };

    // The protocol's settings, read once per process; a protocol may be given its own.
    struct Limits
    {
        int maxErrorCount;        // errors tolerated; negative: not counted
        int nothingToSendTimeout; // ms both sides idle before the end
        int keepAliveTimeout;     // s, the same with a kept connection
        int answerTimeout;        // ms a waiting state waits for the peer
        int recheckInterval;      // ms between asks for new work while idle
        int smallSize = 1048576;  // bytes of an attachment's end sent without the checks
    };
    static Limits processLimits();

    // The second text of this daemon's visiting card, and the previous release's (CPeerRelease).
    static QString cardText() { return CPeerRelease::cardText(); }
    static QString previousCardText() { return CPeerRelease::previousCardText(); }
    // Whether a packet of the type goes with a hash check right after it (CCheckedPackets).
    static bool checkedType(quint16 type) { return CCheckedPackets::checkedType(type); }

    // Takes ownership of the channel; the manager and its owner must outlive it. The
    // protocol and its transfers work with the parts of the manager they need.
    CTransportProtocol(CChannel* channel, CConnectionManager* manager, CAbstractManagerOwner* owner);
    ~CTransportProtocol() override;

    QString disconnectReasonText(char reason) const override;

    // Before start().
    void setLimits(const Limits& limits);

    int protocolState() const { return m_protocolState; }
    int errorCount() const { return m_errorCount; }
    int outgoingState() const { return m_outgoing.state(); }
    const CMessageProgress& outgoingProgress() const { return m_outgoing.progress(); }
    int incomingState() const { return m_incoming.state(); }

protected:
    void onStart() override;
    void onStop() override;
    void processPacket(CPacket* packet) override;
    CPacketsFactory* packetsFactory() override;
    void onHashMatched() override;
    void onLinkCorrupted(const QString& text) override;
    bool awaitsCheck(const CPacket& packet) const override;
    bool sendsCheckAfter(quint16 type) const override;
    int receivingLevel() const override { return m_incoming.workLevel(); }
    bool checkMayWait(quint16 type) const override;
    QString packetName(quint16 type) const override;

private:
    Q_DISABLE_COPY(CTransportProtocol)

    // What the directions may ask of the connection.
    void writePacket(const CPacket& packet) override;
    bool peerChecks() const override { return m_peerChecks; }
    void checkSentPackets() override;
    void endConnection(char reason, const QString& text, int workLogKind = -1,
                       const QString& workLogText = QString()) override;
    void addError() override;
    void restartAnswerTimer() override;
    void stopAnswerTimer() override;
    qint64 answerElapsed() const override;
    void workLog(int kind, const QString& text) override;
    QString peerName() const override;
    QString peerFilteredName() const override;
    void markUseful() override;
    bool keepsConnection() const override;
    int freeWriteSpace() const override;
    void ownWorkFound() override;
    void peerWorkFound() override;
    bool announceNothingToSend() override;

    // The connection.
    void onTick();
    void onVersion(int version);
    void onCompatible(int version);
    void onInfo(const CPacket& packet);
    bool peerMayBe(const QString& name, const QString& filteredName);
    bool readPeerKey(const QString& name, const QString& filteredName);
    CKeyProof::Role proofRole() const;
    void onChallenge(const QByteArray& value);
    void onKeyProof(const QByteArray& proof);
    void proveWhenDue();
    void acceptPeer();
    void refuseKey(const QString& name, const QString& why);
    void notePeerRefusedKey();
    QString peerPlace() const;
    bool believesOtherRelease(const QString& name, const QString& filteredName);
    void giveWay();
    void onError(const CPacketError& packet);
    void onUnexpected(const CPacket& packet);
    void sendVersion();
    void sendInfo();
    void checkAnswerTime();
    void setState(int state);
    void versionMismatch(int version);
    bool accepts(const CPacket& packet) const;
    void checkInvariants() const;

    CAbonentQueues* const m_queues;
    CConnectionRegisters* const m_registers;
    CAbstractManagerOwner* const m_owner;
    Limits m_limits;
    int m_protocolState = StateNew;
    int m_errorCount = 0;
    bool m_placedHere = false; // this daemon placed the call
    bool m_peerChecks = false; // the peer's checked card said it checks its packets of checkedType()
    QString m_claimedName;     // the name on the peer's card, not believed before acceptPeer()
    int m_peerSilentTimeout = 0;
    QByteArray m_peerKey;      // the key shared with the claimed abonent, empty without one
    CKeyProof m_proof;
    CConnectionRegisters::ReplacedFlag m_replaced;
    QElapsedTimer m_answerTimer;
    CIdleEnd m_idle;

    COutgoingTransfer m_outgoing;
    CIncomingTransfer m_incoming;
};
