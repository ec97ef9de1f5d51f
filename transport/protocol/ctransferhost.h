#pragma once

#include "globaldebug.h"

#include <QString>

class CPacket;

// What the sending and receiving directions of a connection may ask of the connection
// they run in: a packet to the peer, its end, an error counted against it, the answer
// time-out of a state that waits for the peer, and the two logs. The transport protocol
// implements it; the directions never see the link layer or each other.
//
// Thread: the connection's; every call comes from inside a packet or tick handler.
class CTransferHost
{
public:
    enum LogCategory {
        ErrorCategory = Global::AlwaysCategory,
        ConnectsCategory = Global::TransportConnectsCategory,
        ProtocolCategory = Global::TransportProtocolCategory,
        AttachesCategory = Global::TransportProtocolAttachesCategory
    };

    // The debug log of the transport protocol, whichever direction writes.
    static void log(const QString& text, int category = ProtocolCategory);

    // A packet that changes what the peer keeps or reports (CCheckedPackets::checkedType())
    // goes with the link's hash check at once, and the peer acts on it only once that
    // check matched.
    virtual void writePacket(const CPacket& packet) = 0;
    // Whether the peer's card, covered by a matched check, said that it checks its packets.
    virtual bool peerChecks() const = 0;
    // The peer checks the link's hash of what was sent so far before the next packet.
    virtual void checkSentPackets() = 0;
    // Says goodbye with the reason and stops serving the connection.
    virtual void endConnection(char reason, const QString& text, int workLogKind = -1,
                               const QString& workLogText = QString()) = 0;
    // One more protocol error; too many end the connection.
    virtual void addError() = 0;
    // The answer time-out runs from now, or no longer runs.
    virtual void restartAnswerTimer() = 0;
    virtual void stopAnswerTimer() = 0;
    // ms since the answer time-out was restarted, for the logs.
    virtual qint64 answerElapsed() const = 0;
    // A line of the operator's work log under the connection's channel name.
    virtual void workLog(int kind, const QString& text) = 0;
    // The debug log, then the same text in the work log.
    void report(const QString& text, int category = ProtocolCategory, int workLogKind = 0);
    // A message's own line (found, sent, received) in both logs, written whatever the
    // bound on the peer's lines: it is work, one line a message, not a flood.
    void reportMessage(const QString& text, bool toDebugLog = false);

    virtual QString peerName() const = 0;
    virtual QString peerFilteredName() const = 0;
    // Something was carried: the connection was worth making.
    virtual void markUseful() = 0;
    virtual bool keepsConnection() const = 0;
    // Bytes the channel takes now without waiting.
    virtual int freeWriteSpace() const = 0;

    // The idle end of the connection: this side found work, the peer offered work, or
    // this side has none (true when the peer was told, or the kept connection's wait began).
    virtual void ownWorkFound() = 0;
    virtual void peerWorkFound() = 0;
    virtual bool announceNothingToSend() = 0;

protected:
    ~CTransferHost() = default;
};
