#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class CAbonentQueues;
class CAbstractManagerOwner;
class CAutoDeletion;
class CConnectionRegisters;
class CTaskMessageStatus;
class CTaskOutputMessageDeleted;

// Routes the task packets a peer sends: a status task is applied to the output message
// here, or filed one hop further towards its receiver; a deletion task removes, on its
// sender's word, a message being received. A task for an abonent the directory does not
// know is dropped with a line in the work log: it could never be delivered. A task that
// would leave less than the free-space buffer on its level's disk is not taken, as a
// message would not be: the peer keeps it for a later connection.
//
// Threads. taskReceived comes from a protocol thread and holds the daemon mutex for its
// whole work; the rest runs under it.
class CTaskRouter
{
public:
    // The owner, the queues, the registers and the automatic deletion must outlive the
    // router. prioritiesWanted is called, with the mutex held, after a relayed task was
    // queued.
    CTaskRouter(CAbstractManagerOwner* owner, CAbonentQueues& queues, const CConnectionRegisters& registers,
                CAutoDeletion& autoDeletion, std::function<void()> prioritiesWanted);

    // What became of a task packet: taken (applied, relayed or dropped), not taken for
    // want of room, which passes, or never to be taken: it does not decode.
    enum Answer {
        Taken,
        NotNow,
        Never
    };

    // A task packet from the peer of that filtered name.
    Answer taskReceived(const QString& peerFilteredName, const QByteArray& bytes);

private:
    Q_DISABLE_COPY(CTaskRouter)

    bool statusTaskReceived(const QString& peer, CTaskMessageStatus& task, qint64 size);
    void applyStatusTask(CTaskMessageStatus& task);
    void relayStatusTask(CTaskMessageStatus& task);
    void deletionTaskReceived(const QString& peer, const CTaskOutputMessageDeleted& task);
    bool statusTaskFromRightPeer(const QString& peer, const CTaskMessageStatus& task) const;
    void refuseTask(const QString& peer, const QString& reason);
    // A warning about a task, in the log and the work log.
    void warn(const QString& text);
    bool hasRoomFor(const QString& peer, const CTaskMessageStatus& task, qint64 size);
    // Where the lines about a task of no level this daemon can vouch for go: the highest
    // level served, never a lower one than the message's may be.
    int unknownLevel() const;

    CAbstractManagerOwner* const m_owner;
    CAbonentQueues& m_queues;
    const CConnectionRegisters& m_registers;
    CAutoDeletion& m_autoDeletion;
    const std::function<void()> m_prioritiesWanted;
    int m_taskMaxHops = 0; // read at the first task relayed
};
