#pragma once

#include "cbaseprotocol.h"
#include "cconnectionmanager.h"

#include <QElapsedTimer>
#include <QStringList>

class CAbstractManagerOwner;

// The upper layer of one connection between two transport daemons: the version
// exchange, the visiting cards and their checks, the error count, the end of an idle
// connection, the answer time-out of every state that waits for the peer, and the
// sending of tasks.
//
// Thread: runs entirely in the plug-in's connection thread, like its base. The
// manager's operations lock the daemon mutex themselves.
class CTransportProtocol : public CBaseProtocol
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
        ReasonIncomingDeleted = 71
    };

    enum State {
        StateNew = 0,
        StateVersionSent = 1,
        StateWaitingCompatible = 2,
        StateInfoSent = 3,
        StateWorking = 4,
        StateDisconnecting = 5
    };

    // The sending direction.
    enum OutgoingState {
        OutgoingIdle = 0,
        OutgoingTaskSent = 1,
        OutgoingNothing = 2
    };

    // The protocol's settings, read once per process; a protocol may be given its own.
    struct Limits
    {
        int maxErrorCount;        // errors tolerated; negative: not counted
        int nothingToSendTimeout; // ms both sides idle before the end
        int keepAliveTimeout;     // s, the same with a kept connection
        int answerTimeout;        // ms a waiting state waits for the peer
        int recheckInterval;      // ms between asks for new work while idle
    };
    static Limits processLimits();

    // Takes ownership of the channel; the manager and its owner must outlive it.
    CTransportProtocol(CChannel* channel, CConnectionManager* manager, CAbstractManagerOwner* owner);
    ~CTransportProtocol() override;

    QString disconnectReasonText(char reason) const override;

    // Before start().
    void setLimits(const Limits& limits) { m_limits = limits; }

    int protocolState() const { return m_protocolState; }
    int errorCount() const { return m_errorCount; }
    int outgoingState() const { return m_outgoingState; }

protected:
    void onStart() override;
    void onStop() override;
    void processPacket(CPacket* packet) override;
    CPacketsFactory* packetsFactory() override;

private:
    Q_DISABLE_COPY(CTransportProtocol)

    void onTick();
    void onVersion(int version);
    void onCompatible(int version);
    void onInfo(const CPacket& packet);
    void onNothingToSend();
    void onError(bool whileReceiving);
    void onUnexpected(const CPacket& packet);
    void sendVersion();
    void sendInfo();
    void sendingStep();
    void offerWork();
    void announceNothingToSend();
    void sendTask(const CConnectionManager::TransmitDataPtr& unit);
    void onTaskConfirmation();
    void checkIdle();
    void checkAnswerTime();
    void addError();
    void setState(int state);
    void endConnection(char reason, const QString& text, int workLogKind = -1, const QString& workLogText = QString());
    void versionMismatch(int version);
    bool accepts(const CPacket& packet) const;

    CConnectionManager* const m_manager;
    CAbstractManagerOwner* const m_owner;
    Limits m_limits;
    int m_protocolState = StateNew;
    int m_outgoingState = 0;
    int m_incomingState = 0;
    int m_errorCount = 0;
    bool m_nothingToSend = false;
    bool m_peerNothingToSend = false;
    QElapsedTimer m_idleTimer;
    QElapsedTimer m_answerTimer;
    QElapsedTimer m_checkTimer;
    CConnectionManager::TransmitDataPtr m_outgoingTask;
    QStringList m_skippedMessages;
};
