#pragma once

#include "cbaseprotocol.h"
#include "cconnectionmanager.h"
#include "cmessageprogress.h"
#include "creceivedmessageplacer.h"
#include "ctransferhost.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>

class CAbstractManagerOwner;

// The upper layer of one connection between two transport daemons: the version
// exchange, the visiting cards and their checks, the error count, the end of an idle
// connection and the answer time-out of every state that waits for the peer
// (ctransportprotocol.cpp); the sending direction (ctransportprotocolsending.cpp) and
// the receiving direction (ctransportprotocolreceiving.cpp).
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
        OutgoingNothing = 2,
        OutgoingOffered = 3,
        OutgoingAttachRequestDue = 4,
        OutgoingAttachRequested = 5,
        OutgoingSendingParts = 6,
        OutgoingTransitInfoSent = 7
    };

    // The receiving direction.
    enum IncomingState {
        IncomingIdle = 0,
        IncomingOfferAccepted = 1,
        IncomingRecordStored = 2,
        IncomingReceivingParts = 3,
        IncomingWaitingTransitInfo = 4,
        IncomingCopying = 5,
        IncomingFinishing = 6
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

    // Takes ownership of the channel; the manager and its owner must outlive it.
    CTransportProtocol(CChannel* channel, CConnectionManager* manager, CAbstractManagerOwner* owner);
    ~CTransportProtocol() override;

    QString disconnectReasonText(char reason) const override;

    // Before start().
    void setLimits(const Limits& limits) { m_limits = limits; }

    int protocolState() const { return m_protocolState; }
    int errorCount() const { return m_errorCount; }
    int outgoingState() const { return m_outgoingState; }
    const CMessageProgress& outgoingProgress() const { return m_outgoingProgress; }
    int incomingState() const { return m_incomingState; }

protected:
    void onStart() override;
    void onStop() override;
    void processPacket(CPacket* packet) override;
    CPacketsFactory* packetsFactory() override;

private:
    Q_DISABLE_COPY(CTransportProtocol)

    // What the directions may ask of the connection.
    void writePacket(const CPacket& packet) override;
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

    // The answer to an offer of a message, as both sides read it.
    enum OfferAnswer {
        AnswerReady = 0,
        AnswerResume = 1,
        AnswerHeld = 2,
        AnswerNoSpace = 3,
        AnswerNoLevel = 4,
        AnswerNoAccess = 5,
        AnswerBusy = 6,
        AnswerOwnMessage = 7
    };

    // The connection (ctransportprotocol.cpp).
    void onTick();
    void onVersion(int version);
    void onCompatible(int version);
    void onInfo(const CPacket& packet);
    void onNothingToSend();
    void onError(bool whileReceiving);
    void onUnexpected(const CPacket& packet);
    void sendVersion();
    void sendInfo();
    void checkIdle();
    void checkAnswerTime();
    void setState(int state);
    void versionMismatch(int version);
    bool accepts(const CPacket& packet) const;

    CConnectionManager* const m_manager;
    CAbstractManagerOwner* const m_owner;
    Limits m_limits;
    int m_protocolState = StateNew;
    int m_errorCount = 0;
    bool m_nothingToSend = false;
    bool m_peerNothingToSend = false;
    QElapsedTimer m_idleTimer;
    QElapsedTimer m_answerTimer;

    // The sending direction (ctransportprotocolsending.cpp).
    void resetOutgoing();
    void stopOutgoing();
    void sendingStep();
    // False when the packet is not the sending direction's or not expected now.
    bool handleOutgoingPacket(const CPacket& packet);
    void outgoingFailedAtPeer();
    bool isOutgoingWaitingForPeer() const;
    void offerWork();
    void sendTask(const CConnectionManager::TransmitDataPtr& unit);
    void onTaskConfirmation();
    void offerMessage(const CConnectionManager::TransmitDataPtr& unit);
    void onSendingResponse(int code);
    void sendRecord();
    void requestAttach();
    void onAttachResponse(const QString& name, qint64 position);
    void sendPartsStep();
    void sendPart(bool first);
    void resetTransfer(const QString& text);
    void onTransitInfoConfirmation(bool asInput);
    void sendTransitInfo();
    void skipOutgoingMessage();
    void dropOutgoingMessage();
    void sendInternalError();
    void pauseOutgoingMessage(const QString& attachName);
    void saveOutgoingProgress();
    void restartOutgoingProgress(const QStringList& receivers, qint64 transmitted);
    QString outgoingDirPath() const;

    int m_outgoingState = OutgoingIdle;
    QElapsedTimer m_checkTimer;
    CConnectionManager::TransmitDataPtr m_outgoingTask;
    CConnectionManager::TransmitMessagePtr m_outgoingMessage;
    QFile m_outgoingFile;
    qint64 m_outgoingAttachSize = 0; // the stored size of the attachment being read
    CMessageProgress m_outgoingProgress;
    QStringList m_skippedMessages;
    QStringList m_deliveryReceivers;

    // Recording a delivery (ctransportprotocoldelivery.cpp).
    struct DeliveryStatus
    {
        QString receiver; // filtered name
        int status;
        QString details;
    };
    void markOutputMessageAsDelivered(bool asInput);
    void saveDeliveredProgress();
    // Returns the status tasks written for the message's sender.
    QStringList sendedOutputMessage(MessageDirType dirType, const COrmixMessage& message, const QString& remoteName,
                                    bool asInput, const QStringList& deliveryReceivers);
    QString saveStatusTask(const COrmixMessage& message, const DeliveryStatus& status, const QDateTime& now);
    void addDeliveryStatuses(const COrmixMessage& message, const QList<DeliveryStatus>& statuses, const QDateTime& now);

    // The receiving direction (ctransportprotocolreceiving.cpp).
    void resetIncoming();
    void stopIncoming();
    void receivingStep();
    // False when the packet is not the receiving direction's or not expected now.
    bool handleIncomingPacket(const CPacket& packet);
    void incomingFailedAtPeer();
    void onOffer(const CPacket& packet);
    int answerOffer(int secrecy, const QString& id, qint64 size);
    int answerHeldMessage(const QString& id);
    void onMessageRecord(const CPacket& packet);
    QString storeRecord(int secrecy, const QByteArray& record);
    QString checkRecord(const COrmixMessage& message, int secrecy) const;
    void onAttachRequest();
    bool openAttachment(const QString& path, qint64 position);
    void onAttachPart(const CPacket& packet);
    void endAttachment();
    void onReset();
    void onTask(const CPacket& packet);
    void startIncomingProgress(qint64 headerSize);
    void saveIncomingProgress();
    void failIncoming(const QString& text);
    void abandonIncoming();
    bool incomingDeleted();
    void followPlacing(CReceivedMessagePlacer::Step step);
    void confirmTransitInfo();

    int m_incomingState = IncomingIdle;
    CConnectionManager::TransmitMessagePtr m_incomingMessage;
    QFile m_incomingFile;
    qint64 m_incomingExpectedSize = 0; // of the attachment being written
    CMessageProgress m_incomingProgress;
    QString m_receivingMessageId;
    int m_offeredSecrecy = 0;
    qint64 m_offeredSize = 0;
    CReceivedMessagePlacer m_placer;
};
