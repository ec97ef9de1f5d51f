#pragma once

#include "cmessagestatusmodel.h"
#include "cthreadstop.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>
#include <memory>

class CMessage;
class COrmixMessage;
class _CTransportJournalsWorker;

// The journal thread of the transport daemon. The journal connections may only be used
// by the thread that opened them, so every journal call of the daemon is carried into
// this one thread; calls from any number of threads run one after another and each
// caller waits for its own. The arguments are read in place while the caller waits.
// The rows that a message's records on disk hold as well are queued instead (the queue
// forms, which copy their arguments); what is queued within CommitDelayMs goes in one
// commit per level, whose flushes those rows share.
//
// Every operation returns false when the call could not be carried into the thread (not
// opened, called from the journal thread itself) or when the journals reported a
// failure; both are logged.
class CTransportJournals
{
public:
    // How long a queued row waits for the rows queued after it, to share their commit.
    static const int CommitDelayMs = 500;

    static CTransportJournals* instance();
    // Stops the journal thread, waiting for a call in progress; the journal manager and
    // its connections stay.
    static void deleteInstance();

    // Starts the journal thread and opens the journals in it; true when at least one
    // level opened with its whole schema. No other call may come before it.
    bool open();
    // Any thread, at the daemon's stop: from now on no journal call waits for another
    // connection's lock, nor runs a long statement to its end (the journal thread's
    // CThreadStop); quick calls still run.
    void requestStop();
    // Ends the journal thread, which commits the queued rows last, waiting a moment for a
    // call in progress; false when it still runs then.
    bool stop();
    bool isRunning() const { return m_thread.isRunning(); }
    // Once the thread has ended: whether every commit of queued rows since open went
    // through, the last one at the thread's end included. False while it runs.
    bool committedAll() const;

    bool addInputMessage(const COrmixMessage& message, const QDateTime& receivedTime);
    // The row and its status 4 (received), in one transaction.
    bool addReceivedInputMessage(const COrmixMessage& message, const QDateTime& receivedTime);
    bool addTransitMessage(const COrmixMessage& message, const QDateTime& receivedTime, const QString& receivedFrom,
                           const QStringList& transitFilteredReceivers);
    bool addInputMessageStatus(const QList<const CMessage*>& messages, const QDateTime& dateTime,
                               CMessageStatusModel::Status status, const QString& details);
    bool addOutputMessageStatus(const QList<const CMessage*>& messages, const QDateTime& dateTime,
                                CMessageStatusModel::Status status, const QString& details);
    bool addOutputMessageStatus(const QString& messageId, int secrecy, const QString& receiverFilteredName,
                                const QDateTime& dateTime, CMessageStatusModel::Status status, const QString& details);
    bool addTransitMessageStatus(const QString& messageId, int secrecy, const QString& receiverFilteredName,
                                 const QDateTime& dateTime, CMessageStatusModel::Status status,
                                 const QString& details);
    // A status line of a delivery whose statuses file ("message.states", flushed) holds it
    // as well. Queued, not waited for: the lines queued within CommitDelayMs of the first
    // go in one commit per level, and so do any queued before a call that waits, which
    // comes after them. A kill or a power loss may take a line before its commit; the
    // start restores it from the statuses file (restoreOutputMessageStatus).
    void queueOutputMessageStatus(const QString& messageId, int secrecy, const QString& receiverFilteredName,
                                  const QDateTime& dateTime, CMessageStatusModel::Status status,
                                  const QString& details);
    // What addReceivedInputMessage writes, queued in the same way: the message lies placed
    // in "input/" with its statuses, which the start restores the row from. committed (may
    // be null) runs in the journal thread after the commit, or after its failure (logged):
    // what tells anybody of the message waits for its row, but not for ever, as the
    // message is there whatever the journal holds. haveInputMessageReceived counts a
    // queued row. lasting (may be null) runs in the journal thread before the row is
    // written, to make last what must before the row does.
    void queueReceivedInputMessage(const COrmixMessage& message, const QDateTime& receivedTime,
                                   std::function<void()> committed, std::function<void()> lasting = nullptr);
    // Commits the queued rows now; false when their commit, or a row's statement, failed.
    // Before a message's folder goes, since its rows are restored from it.
    bool commitQueued();
    bool restoreOutputMessageStatus(const QString& messageId, int secrecy, const QString& receiverFilteredName,
                                    const QDateTime& dateTime, CMessageStatusModel::Status status,
                                    const QString& details);
    // *ok (when given) is false when the answer could not be had; the result is then false
    // too and must not be taken for "not received".
    bool haveInputMessageReceived(const QString& messageId, int secrecy, bool* ok = nullptr);
    // The receivers that transitMessages of the level holds rows of for the id, with *ok
    // as above (empty when false).
    QStringList journaledTransitReceivers(const QString& messageId, int secrecy, bool* ok = nullptr);
    // Whether the journal of the level holds the id in any of its tables of messages, with
    // *ok as above.
    bool haveJournaledMessage(const QString& messageId, int secrecy, bool* ok = nullptr);

private:
    Q_DISABLE_COPY(CTransportJournals)
    CTransportJournals();
    ~CTransportJournals();

    template <typename Operation>
    bool call(const char* name, Operation operation, bool afterQueued = true);
    // committed runs in the journal thread once the operation's commit is done or failed
    // (at once, in the caller's thread, when the operation cannot be queued).
    void queue(const char* name, std::function<bool()> operation, std::function<void()> committed,
               const QString& inputKey);

    QThread m_thread;
    CThreadStop m_stop;                                  // the journal thread is bound to it in every call
    std::unique_ptr<_CTransportJournalsWorker> m_worker; // lives in m_thread once opened
};
