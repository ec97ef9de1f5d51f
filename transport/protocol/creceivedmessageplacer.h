#pragma once

#include "cabonentqueues.h"
#include "cdircopy.h"
#include "folderhandle.h"

#include <QDateTime>
#include <QDir>
#include <QStringList>

class CAbstractManagerOwner;
class CPacketMessageTransitInfo;
class CTransferHost;

// Places a received message once its transit information has come: the information
// decides whether the message is this abonent's, others', or both; the folder is moved
// out of "incomplete/" or copied beside where it lies, journaled, and the peer's
// confirmation made due. A folder only ever appears in "input/" or "transit/" whole:
// copies are made under a hidden name and renamed into place, moves out of "incomplete/"
// are renames, and a failure is answered to the peer with an error (by the receiving
// direction) so that it tries again later.
//
// Each operation returns the next step; Failed carries failure(), already in the work
// log. Placed: the confirmation is due, with takenAsInput().
//
// Thread: the connection's. The daemon mutex is taken for the shared records.
class CReceivedMessagePlacer
{
public:
    enum Step {
        Copying,   // copyStep() every tick until it says otherwise
        Finishing, // finishStep() on the next tick
        Placed,
        Failed
    };

    CReceivedMessagePlacer(CTransferHost& host, CAbonentQueues* queues, CAbstractManagerOwner* owner);

    // message: the one received or held, under receivingId.
    Step start(const CAbonentQueues::TransmitMessagePtr& message, const QString& receivingId,
               const CPacketMessageTransitInfo& transit);
    Step copyStep();
    // Holds the daemon mutex until the answer is about to go.
    Step finishStep();
    // Stops a copy and removes what it made; forgets the message.
    void abort();

    bool takenAsInput() const { return m_alsoInput; }
    QString failure() const { return m_failure; }

    // A new folder under parent, taken with an atomic mkdir: its path, or empty (with
    // *error empty when every name was taken).
    static QString reserveFolder(const QDir& parent, QString* error);

private:
    Q_DISABLE_COPY(CReceivedMessagePlacer)

    enum PlaceResult { FolderPlaced, NoName, RenameFailed };

    Step placeInputMessage();
    Step placeTransitMessage();
    Step placeIncompleteMessage();
    Step startCopy(MessageDirType kind, const QString& logText, const QString& workLogText, const QString& failureText);
    Step finishNextTick();
    Step fail(const QString& text);
    QString finishFromInput(const QDateTime& now);
    QString finishFromTransit(const QDateTime& now);
    QString finishFromIncomplete(const QDateTime& now);
    QString moveIncoming(MessageDirType kind, const Platform::FolderHandle& held, QString* newPath);
    QString publishCopy(const CTransmitInfo* info, QString* newPath);
    QString publishTransitCopy(const CTransmitInfo& info, const QDateTime& now);
    void dropCopy();
    // Renames folder (held: reached once already) to a new name in the kind's folder of
    // the message's level.
    PlaceResult placeFolder(const QString& folder, const Platform::FolderHandle& held, MessageDirType kind,
                            QString* newPath) const;
    void fillTransmitInfo(CTransmitInfo& info, const QDateTime& now, bool everyReceiver) const;
    void repeatedReception();
    void receivedInputMessage(const QString& folder, const QDateTime& time);
    void saveReceivedStatuses(const QString& folder, const QDateTime& time, const Platform::FolderHandle* unplaced = nullptr);
    void completeInputBookkeeping(const COrmixMessage& message);
    void journalTransitIfMissing(const QDateTime& time);
    void receivedTransitMessage(const QDateTime& time, const QString& folder, const QString& from,
                                const QStringList& relayReceivers);
    void journalTransitMessage(const QDateTime& time, const QString& folder, const QString& from,
                               const QStringList& relayReceivers);
    COrmixMessage placedRecord(const QString& folder) const;

    CTransferHost& m_host;
    CAbonentQueues* const m_queues;
    CAbstractManagerOwner* const m_owner;
    CAbonentQueues::TransmitMessagePtr m_message;
    QString m_receivingId;
    QStringList m_transitReceivers;
    QStringList m_transitRoute;
    QStringList m_relayReceivers;
    bool m_alsoInput = false;
    CDirCopy m_dirCopy;
    MessageDirType m_copyKind = MessageDirIncomplete; // where the copy goes
    QString m_copyFolder; // hidden until complete, so that no loader takes half a copy
    QString m_failure;
};
