#pragma once

#include "cabonentqueues.h"
#include "cdeliveryrecorder.h"
#include "cmessageprogress.h"
#include "coutgoingrecord.h"

#include <QElapsedTimer>
#include <QFile>
#include <QStringList>

class CAbstractManagerOwner;
class CAutoDeletion;
class CPacket;
class CTransferHost;

// The sending direction of a connection: offers this daemon's work for the peer, a task
// or a message, carries a message over (its record, then each attachment from where the
// peer stands), sends its transit information and has the delivery the peer confirms
// recorded (CDeliveryRecorder).
//
// Thread: the connection's. The daemon mutex is taken for the shared records.
class COutgoingTransfer
{
public:
    // The states, with what holds in each (checked by holdsInvariants()). The peer is
    // waited for, under the connection's answer time-out, in TaskSent, Offered,
    // AttachRequested and TransitInfoSent.
    enum State {
        Idle = 0,              // no task, no message, no attachment open; work is looked for
        TaskSent = 1,          // a task, no message; its confirmation is due
        Nothing = 2,           // no task, no message; nothing to send until the recheck or new work
        Offered = 3,           // a message, no task; the answer to the offer is due
        AttachRequestDue = 4,  // a message; the next attachment request goes on the next tick
        AttachRequested = 5,   // a message; the peer's choice of attachment is due
        SendingParts = 6,      // a message; its attachment open, a part goes every tick
        TransitInfoSent = 7    // a message; the confirmation of its transit information is due
    };

    COutgoingTransfer(CTransferHost& host, CAbonentQueues* queues, CAutoDeletion* autoDeletion, CAbstractManagerOwner* owner);

    int state() const { return m_state; }
    const CMessageProgress& progress() const { return m_progress; }
    bool holdsInvariants() const;
    bool isWaitingForPeer() const;

    // Before the connection starts: ms between asks for new work while idle, and the
    // bytes of an attachment's end sent without the checks.
    void setLimits(int recheckInterval, int smallSize);

    void reset();
    // The connection ends; working: it had got past the visiting cards.
    void stop(bool working);
    // Once per tick while the connection works.
    void step();
    // False when the packet is not this direction's or not expected now.
    bool handlePacket(const CPacket& packet);
    // The peer's receiving side failed: neither the task nor the message is offered
    // again on this connection (a task the peer had no room for would come back at
    // once); both stay queued for the next one. forGood: the peer says it can never take
    // the task; a peer that checks its packets is believed once a check covers its word.
    void failedAtPeer(bool forGood);
    // A matched check covered everything the peer sent so far.
    void keepVerified();
    // What this connection does not offer again: ids of messages, files of tasks.
    const QStringList& refused() const { return m_skipped; }

private:
    Q_DISABLE_COPY(COutgoingTransfer)

    int workLevel() const;
    void offerWork();
    void sendTask(const CAbonentQueues::TransmitDataPtr& unit);
    void onTaskConfirmation();
    void offerMessage(const CAbonentQueues::TransmitDataPtr& unit);
    void onSendingResponse(int code);
    void sendRecord();
    void requestAttach();
    void onAttachResponse(const QString& name, qint64 position);
    void noteResumption(qint64 byte);
    int attachIndex(const QString& name) const;
    bool answerFits(int index, qint64 position) const;
    void sendPartsStep();
    void sendPart(bool first);
    void resetTransfer(const QString& text);
    bool mayGoOn(bool whole);
    void onTransitInfoConfirmation(bool asInput);
    void sendTransitInfo();
    void skipMessage();
    void offerAgainLater();
    void dropMessage();
    void sendInternalError();
    void restartProgress(const QStringList& receivers, qint64 transmitted);
    QString dirPath() const;

    void markOutputMessageAsDelivered(bool asInput);

    CTransferHost& m_host;
    CAbonentQueues* const m_queues;
    CAbstractManagerOwner* const m_owner;
    CDeliveryRecorder m_delivery;
    int m_recheckInterval = 0;
    int m_smallSize = 0;
    int m_state = Idle;
    QElapsedTimer m_checkTimer;
    CAbonentQueues::TransmitDataPtr m_task;
    CAbonentQueues::TransmitTaskPtr m_refusedTask; // for good, by the peer's word that no check covered yet
    CAbonentQueues::TransmitMessagePtr m_message;
    QFile m_file;
    QString m_filePath; // of m_file, opened by its descriptor
    qint64 m_attachSize = 0; // the stored size of the attachment being read
    int m_attachIndex = 0;   // of the attachment being read
    int m_nextAttach = 0;    // the first attachment not sent whole on this transfer
    bool m_resuming = false; // the peer holds a part: its first answer about attachments says how much
    CMessageProgress m_progress;
    COutgoingRecord m_record; // of m_message, with m_progress
    QStringList m_skipped;      // ids of messages, files of tasks
    QStringList m_busyMessages; // offered again at the next recheck
    quint64 m_seenWork = 0;     // the queues' work generation at the last look
    QStringList m_deliveryReceivers;
};
