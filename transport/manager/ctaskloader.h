#pragma once

#include "cabonentqueues.h"

#include <QSet>
#include <QSharedPointer>
#include <QString>

class CAbstractManagerOwner;
class CTask;
class CTaskMessageStatus;
class CTaskOutputMessageDeleted;

// Queues the task files of every level's "toTransport" towards their receivers: at the
// start, and each file a protocol or the operator's program hands over. A task for an
// abonent the directory does not know is dropped, as it could never leave. A status task
// whose record names another secrecy level than the tree it lies in stays there unheld,
// and only the tree's level's logs hear of it. A status or deletion task about a message
// that is not its tree's level's goes, in the words of one about an unknown id; one the
// journals or the index of input/ cannot answer yet waits for another try.
//
// Threads. Part of the queue loader (CQueueLoader), in the queues' thread; every
// operation wants the daemon mutex held by its caller, whatever its thread.
class CTaskLoader
{
public:
    using Abonent = CAbonentQueues::Abonent;
    using TransmitTask = CAbonentQueues::TransmitTask;
    using TransmitTaskPtr = CAbonentQueues::TransmitTaskPtr;
    using TransmitMessagePtr = CAbonentQueues::TransmitMessagePtr;

    // The owner and the queues must outlive the loader.
    CTaskLoader(CAbstractManagerOwner* owner, CAbonentQueues& queues);

    // The task files of every level, in the order of their names.
    void loadTasks();
    // A task file queued towards its receivers, when it is about a message of the level
    // of its tree. False when the journals could not tell and the file waits, untouched,
    // for another try; true when it was settled (queued, dropped, or left for the
    // operator with a line in the log).
    bool loadTask(const QString& path);
    // Loads again the task files whose load waited for the journals.
    void retryWaitingTasks();
    // Whether the queues hold the task of the file.
    bool holdsTaskFile(const QString& path) const;

private:
    Q_DISABLE_COPY(CTaskLoader)

    enum Ownership { Own, NotOwn, Unanswered };
    Ownership ownershipAt(const QString& messageId, int level, bool byLevelUser) const;
    bool dropForOtherMessage(const CTask& task, const QString& messageId, const QString& path, Ownership ownership);
    TransmitTaskPtr makeTask(const QSharedPointer<CTask>& task, const QString& path) const;
    bool dropUnknownReceivers(CTaskOutputMessageDeleted& task, const QString& path);
    bool dropForUnknownReceiver(const CTaskMessageStatus& task, const QString& path);
    void refuse(const QString& text);

    CAbstractManagerOwner* const m_owner;
    CAbonentQueues& m_queues;
    QSet<QString> m_waitingTasks; // task files whose load waits for the journals or input/
};
