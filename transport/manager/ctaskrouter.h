#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class CAbonentQueues;
class CAbstractManagerOwner;
class CTaskMessageStatus;
class CTaskOutputMessageDeleted;

// Routes the task packets a peer sends: a status task is applied to the output message
// here, or filed one hop further towards its receiver; a deletion task removes, on its
// sender's word, a message being received.
//
// Threads. taskReceived comes from a protocol thread and holds the daemon mutex for its
// whole work; the rest runs under it.
class CTaskRouter
{
public:
    // The owner and the queues must outlive the router. prioritiesWanted is called, with
    // the mutex held, after a relayed task was queued.
    CTaskRouter(CAbstractManagerOwner* owner, CAbonentQueues& queues, std::function<void()> prioritiesWanted);

    // A task packet from the peer of that filtered name.
    void taskReceived(const QString& peerFilteredName, const QByteArray& bytes);

private:
    Q_DISABLE_COPY(CTaskRouter)

    void statusTaskReceived(const QString& peer, CTaskMessageStatus& task);
    void applyStatusTask(CTaskMessageStatus& task);
    void relayStatusTask(CTaskMessageStatus& task);
    void deletionTaskReceived(const QString& peer, const CTaskOutputMessageDeleted& task);
    bool statusTaskFromRightPeer(const QString& peer, const CTaskMessageStatus& task) const;
    void refuseTask(const QString& peer, const QString& reason);

    CAbstractManagerOwner* const m_owner;
    CAbonentQueues& m_queues;
    const std::function<void()> m_prioritiesWanted;
    int m_taskMaxHops = 0; // read at the first task relayed
};
