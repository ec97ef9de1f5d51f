#pragma once

#include "cormixmessage.h"
#include "ctransmitinfo.h"
#include "globallevels.h"
#include "messagestore.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

class CAbstractManagerOwner;
class CQueueLoader;
class CTask;
class QThread;

// The working abonents with their queues and the loaded message folders and tasks with
// their indexes: what the connection manager hands to the transport protocols. Its
// CQueueLoader fills them from disk.
//
// Threads and locks. The queues and the indexes are guarded by the daemon
// mutex: each public operation either takes it itself or wants it held by its caller,
// and checks that in debug builds. The abonent list, its order and the abonents' call
// fields belong to the thread that made the object (the main thread): it reads them
// without the lock, and changes the list only with the lock held, so another thread
// reads the list under the lock. The own names change only in load, while no protocol runs.
class CAbonentQueues : public QObject
{
    Q_OBJECT

public:
    // One unit of work queued for an abonent: a message folder or a task file. Shared
    // between the queues that hold it and the protocol that sends it.
    struct TransmitData
    {
        enum DataType : int { Message = 0, Task = 1 };

        explicit TransmitData(int dataType);
        virtual ~TransmitData();
        // Sets priority from the kind, size and priority of the unit.
        void calcPriority();
        // A message whose transfer record is paused.
        bool isPaused() const;
        // The secrecy level of the unit: that of the tree it was loaded from, whatever
        // its record says (the loader holds no record that says another); -1 for none.
        // Its offers, logs, statuses, warnings, journals and deletion are of that level.
        int level() const;

        const int dataType;
        qint64 size = 0;
        int priority = 0;
        QDateTime dateTime; // UTC
    };

    struct TransmitMessage : TransmitData
    {
        explicit TransmitMessage(MessageDirType dirType);
        ~TransmitMessage() override;

        COrmixMessage message;
        CTransmitInfo transmitInfo;
        const MessageDirType dirType;
        // Set when the message is deleted while a protocol holds it; protocols poll it.
        std::atomic<bool> deleted { false };
        // Receivers for whom the whole message is at the peer or on the line: a pause
        // comes too late for them. Under the mutex.
        QStringList wholeOnLine;
    };

    struct TransmitTask : TransmitData
    {
        TransmitTask();
        ~TransmitTask() override;

        QSharedPointer<CTask> task; // a deletion task is shared by all its receivers
        QString taskFilePath;
    };

    using TransmitDataPtr = QSharedPointer<TransmitData>;
    using TransmitMessagePtr = QSharedPointer<TransmitMessage>;
    using TransmitTaskPtr = QSharedPointer<TransmitTask>;

    struct AbonentChannel
    {
        qint32 type = 0;
        bool enabled = false;
        QByteArray settings; // the plug-in's, passed on unread
        QDateTime lastCall;  // UTC
        QDateTime lastAnswer;
        int state = 0; // 0 free, 1 calling, 2 connected
        int reconnectTimeout = 0; // seconds, adjusted by the plug-in
        QSet<int> connectionIds;  // the connections open over it
    };

    // One working abonent. Its queue is kept in two parts: the units that may be
    // handed out (tasks and unpaused messages) in queue order, and the paused messages,
    // which are never handed out and so are never walked past. The queue fields are
    // guarded by the daemon mutex, the call fields belong to the main thread.
    struct Abonent
    {
        // maxPriority from the queue.
        void updateTransmitDataMaxPriority();
        bool holds(const TransmitData* unit) const { return queued.contains(unit); }
        // The first unit that may be handed out, but the skipped ones (ids of messages,
        // files of tasks).
        TransmitDataPtr firstReady(const QStringList& skipped = QStringList()) const;

        QString name;
        QString filteredName;
        QDateTime lastQuery; // UTC
        QDateTime lastAnswer;
        int reconnectTimeout = 0; // seconds
        qint64 dataSize = 0;      // volume of the unpaused queued messages
        int maxPriority = 0;
        QList<TransmitDataPtr> data;   // ready units, higher priority then earlier first
        QList<TransmitDataPtr> paused; // paused messages
        QSet<const TransmitData*> queued; // every unit of both parts
        int priority = 0;
        int connectionState = 0; // 0 idle, 1 calling, 2 connected
        int connectionCount = 0;
        QList<AbonentChannel> channels;
        // Queue fields: the last connection ended for idleness, and what it refused
        // (as dataForAbonent's skipped), until the call scheduler hears of its end.
        bool endedIdle = false;
        QStringList refusedAtIdleEnd;
        // Queue field: why the key of the connection this daemon placed was not
        // confirmed, until the call scheduler hears of its end.
        QString keyRefused;
    };

    // The owner must outlive the object. prioritiesWanted is called, with the mutex held,
    // when a change of the queues calls for the abonents' priorities to be recomputed.
    CAbonentQueues(CAbstractManagerOwner* owner, std::function<void()> prioritiesWanted);
    ~CAbonentQueues();

    // Why the attachment of the message cannot be sent as it lies (missing, changed, or
    // not to be read by this process), in the work log's words, pausing the message;
    // empty when it can. Any thread.
    static QString attachProblem(const COrmixMessage& message, const MessageAttach& attach);
    // That the attachment of that name no longer matches the message, in those words.
    static QString changedAttachText(const COrmixMessage& message, const QString& attachName);

    // What fills the queues from disk, at start-up and after.
    CQueueLoader* loader() { return m_loader.get(); }
    // Main thread, with the mutex held or before any protocol thread runs.
    void clear();
    // The daemon's end: the messages are left whole to the process's end, not taken apart
    // one at a time, which would make the end cost as much as the store holds.
    void leaveMessagesToTheEnd();

    QString ownName() const { return m_ownName; }
    QString ownFilteredName() const { return m_ownFilteredName; }
    // Whether the received messages of input/ are still being indexed after a load
    // (CInputLoader): until then an id not held may still lie there. Any thread.
    bool indexingInput() const { return m_indexingInput; }

    // The abonents in their current order and by filtered name: the main thread, or a
    // caller holding the mutex.
    const QList<Abonent*>& abonents() const;
    Abonent* abonent(const QString& filteredName) const;
    // Orders the abonent list; main thread, with the mutex held or before any protocol
    // thread runs.
    void sortAbonents(const std::function<bool(const Abonent*, const Abonent*)>& before);

    // The caller holds the mutex.
    bool assignMessage(const TransmitMessagePtr& message);
    void removeIncompleteMessage(const TransmitMessagePtr& message);
    TransmitMessagePtr messageById(const QString& id) const;
    TransmitMessagePtr inputMessageById(const QString& id) const;
    // The peer confirmed the unit.
    void dataTransmitted(const QString& filteredName, const TransmitDataPtr& unit);
    // The abonent is offered the unit no more until takeBackSetAside(); its file stays.
    void setAside(const QString& filteredName, const TransmitDataPtr& unit);
    // Queues again what was set aside, for the abonents still in the directory.
    void takeBackSetAside();
    // Takes the message out of every queue and index.
    void dropMessage(const TransmitMessagePtr& message);
    // The transit abonent through which a receiver is reached, or empty.
    QString transitNode(const QString& filteredReceiver) const;
    // The directory names the abonent, working or not (when it could not be read, every
    // name counts as known: nothing is dropped on a guess).
    bool knowsAbonent(const QString& filteredName) const;
    // This workstation or an abonent it knows is among the names.
    bool knowsAnyAbonent(const QStringList& names) const;
    // Whether the directory gives the abonent settings for the channel type, and them.
    // Takes the mutex itself.
    bool channelSettings(const QString& filteredName, int channelType, QByteArray* settings) const;
    // Grows whenever a unit is queued; any thread, no lock.
    quint64 workGeneration() const { return m_workGeneration; }

    // Operations of the transport protocols; each takes the mutex itself.
    // skipped: ids of messages and files of tasks the connection does not offer again.
    TransmitDataPtr dataForAbonent(const QString& filteredName, const QStringList& skipped);
    // A connection with the abonent ended for idleness: work queued for it by the time
    // the call scheduler hears of the end, but what the connection refused (as
    // dataForAbonent's skipped), makes the next call come at once. The peer never heard
    // of that work, whether it was queued before the end or while the end was on its way.
    void noteWorkLeftAtIdleEnd(const QString& filteredName, const QStringList& refused);
    // A connection placed here ended as the abonent's key was not confirmed, for why:
    // the call scheduler backs its calls off when it hears of the end. One that called
    // here names no abonent (an empty name) before its proof, and changes nothing.
    void noteKeyRefused(const QString& filteredName, const QString& why);
    // Whether a message the connection may offer now (skipped as dataForAbonent's) comes
    // before current.
    bool needAbortDataTransmittion(const QString& filteredName, const TransmitMessagePtr& current,
                                   const QStringList& skipped);
    QStringList filteredReceivers(const QString& filteredName, const TransmitMessage* message);

    // Every level, as a set of bits (bit L for level L).
    static const int EveryLevel = (1 << Global::SecrecyLevelCount) - 1;

    // What the operator's program announced; each takes the mutex itself. A message of a
    // level outside levels is taken as one not held.
    void transmitInfoChanged(const QString& messageId, int levels = EveryLevel);
    void messageDeleted(int messageDirType, const QString& messageId, int levels = EveryLevel);
    // The same notices from an IPC client whose account may write clientLevels
    // (Global::writableLevels), logged at the highest of them: a message of another level
    // is left alone and logged as one not held.
    void clientTransmitInfoChanged(const QString& messageId, int clientLevels);
    void clientMessageDeleted(int messageDirType, const QString& messageId, int clientLevels);

    // For tests and the benchmark; each takes the mutex itself.
    QList<TransmitMessagePtr> messages(MessageDirType dirType) const;
    int taskCount() const;

private:
    Q_DISABLE_COPY(CAbonentQueues)
    friend class CQueueLoader; // fills the lists and indexes below
    friend class CInputLoader; // says when input/ is indexed
    friend class CTaskLoader; // queues the tasks it loads

    // Sorts every queue once, after a load that only appended.
    void sortQueues();

    void assertHeld() const;
    bool onOwnThread() const;
    // The held message of one of the levels a notice of that folder type names; null when none.
    TransmitMessagePtr heldMessage(int messageDirType, const QString& messageId, int levels) const;

    // Held messages and tasks.
    void checkMessageAttaches(TransmitMessage& message);
    bool isTransitLoop(const TransmitMessage& message, const Abonent& abonent) const;
    void applyTransitLoopRule(const TransmitMessagePtr& message, const Abonent& abonent, const QString& receiverName);
    void warnUnreachableTransit(const TransmitMessage& message, const MessageAbonent& receiver);
    void forcePause(TransmitMessage& message, const QString& text);
    void removeTransitMessageWhenServed(const TransmitMessagePtr& message);
    void forgetMessage(const TransmitMessagePtr& message);
    void queueTask(Abonent& abonent, const TransmitTaskPtr& unit);

    // Queues.
    Abonent* abonentFor(const QString& filteredReceiver) const;
    void enqueue(Abonent& abonent, const TransmitDataPtr& unit);
    bool pauseTooLate(const TransmitMessage& message) const;
    void takePauseBack(TransmitMessage& message);
    bool dequeue(Abonent& abonent, const TransmitData* unit);
    void requeue(Abonent& abonent, const TransmitDataPtr& unit);
    QList<Abonent*> abonentsHolding(const TransmitData* unit) const;

    CAbstractManagerOwner* const m_owner;
    const std::function<void()> m_prioritiesWanted;
    const std::unique_ptr<CQueueLoader> m_loader;
    QThread* const m_thread;
    QString m_ownName;
    QString m_ownFilteredName;
    QList<Abonent*> m_abonents; // owned
    QHash<QString, Abonent*> m_abonentsByName;
    QHash<QString, QString> m_transitNodes;
    QSet<QString> m_directoryNames; // every abonent of the directory, working or not
    QHash<QString, QHash<int, QByteArray>> m_channelSettings; // by filtered name, then channel type
    bool m_directoryRead = false;
    bool m_loading = false; // queues are sorted once at the end of load
    std::atomic<bool> m_indexingInput { false };
    QHash<QString, TransmitMessagePtr> m_messages[5]; // by MessageDirType, then id
    QHash<QString, TransmitMessagePtr> m_messagesById;
    QHash<QString, TransmitMessagePtr> m_inputMessagesById;
    QSet<TransmitTaskPtr> m_tasks;
    QList<QPair<QString, TransmitDataPtr>> m_setAside; // by the abonent's filtered name
    std::atomic<quint64> m_workGeneration { 0 };
};
