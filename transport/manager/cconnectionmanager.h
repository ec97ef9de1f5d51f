#pragma once

#include "cabonentsstates.h"
#include "cautodeletion.h"
#include "cormixmessage.h"
#include "ctaskrouter.h"
#include "ctransmitinfo.h"
#include "messagestore.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <functional>

class CAbstractChannelsHost;
class CAbstractManagerOwner;
class CAutoDeletionMessages;
class CMessageStatuses;
class CTask;
class CTaskOutputMessageDeleted;
class CTransportProtocol;

// The scheduler of the transport daemon: the working abonents with their channels and
// queues, the loaded message folders and tasks, the abonents' priorities, the call tick,
// and the hand-over of queued work to the transport protocols.
//
// Threads. The object lives in the main thread. The abonent list, its order, the
// priorities, the call cursor and every abonent's and channel's call fields belong to
// the main thread alone: the call tick and the connection events use them without a
// lock, and every re-sort runs there. The queues, the message and task indexes and the
// receiving and connection registers are guarded by the owner's mutex. The protocol
// operations lock it themselves, except dataTransmitted; loadMessage, assignMessage,
// loadTask, removeIncompleteMessage and the index look-ups want it held by the caller.
// A protocol thread never re-sorts: a priority recomputation it causes is queued to the
// main thread.
class CConnectionManager : public QObject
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
    };

    // One working abonent. Its queue is kept in two parts: the units that may be
    // handed out (tasks and unpaused messages) in queue order, and the paused messages,
    // which are never handed out and so are never walked past.
    struct Abonent
    {
        // maxPriority from the queue.
        void updateTransmitDataMaxPriority();
        bool holds(const TransmitData* unit) const { return queued.contains(unit); }
        bool hasQueue() const { return !queued.isEmpty(); }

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
    };

    struct UniqueConnection
    {
        QString abonentName;
        int channelType = 0;
        CTransportProtocol* protocol = nullptr;
    };

    // The owner must outlive the manager.
    explicit CConnectionManager(CAbstractManagerOwner* owner, QObject* parent = nullptr);
    ~CConnectionManager() override;

    // Loads everything afresh: abonent states, abonents, tasks, messages, priorities.
    // Main thread, with the mutex held or before any protocol thread runs.
    void init();
    // Starts and stops the call tick. stop also saves pending abonent states.
    void start();
    void stop();
    void internalClear();

    QString ownName() const { return m_ownName; }
    QString ownFilteredName() const { return m_ownFilteredName; }

    // Loading steps; the caller holds the mutex.
    TransmitMessagePtr loadMessage(const QDir& dir, MessageDirType dirType);
    bool assignMessage(const TransmitMessagePtr& message);
    void loadTask(const QString& path);
    void removeIncompleteMessage(const TransmitMessagePtr& message);
    // Index look-ups; the caller holds the mutex.
    TransmitMessagePtr messageById(const QString& id) const { return m_messagesById.value(id); }
    TransmitMessagePtr inputMessageById(const QString& id) const { return m_inputMessagesById.value(id); }

    // Operations of the transport protocols; each locks the mutex itself.
    TransmitDataPtr dataForAbonent(const QString& filteredName, const QStringList& skippedIds);
    bool addReceivingMessage(const QString& id);
    void removeReceivingMessage(const QString& id);
    bool addUniqueConnection(const QString& name, int channelType, CTransportProtocol* protocol);
    void removeUniqueConnection(CTransportProtocol* protocol);
    bool needAbortDataTransmittion(const QString& filteredName, const TransmitMessagePtr& current);
    QStringList filteredReceivers(const QString& filteredName, const TransmitMessage* message);
    // A task packet from the peer of that filtered name (see CTaskRouter).
    void taskReceived(const QString& peerFilteredName, const QByteArray& bytes)
    {
        m_taskRouter.taskReceived(peerFilteredName, bytes);
    }
    // The peer confirmed the unit; the caller holds the mutex.
    void dataTransmitted(const QString& filteredName, const TransmitDataPtr& unit);

    // Recomputes the abonents' priorities and their order. Main thread, mutex held.
    void calcAbonentsPriority();

    // Takes the message out of every queue and index; the caller holds the mutex.
    void dropMessage(const TransmitMessagePtr& message);
    // The transit abonent through which a receiver is reached, or empty; the caller
    // holds the mutex.
    QString transitNode(const QString& filteredReceiver) const { return m_transitNodes.value(filteredReceiver); }
    // A protocol is receiving the message now; the caller holds the mutex.
    bool isReceiving(const QString& id) const { return m_receivingMessages.contains(id); }
    // Re-sorts the abonents on the main thread; from another thread the work is queued there.
    void requestPriorities();

    static bool saveInterfaceTask(const CTask& task, const QString& source)
    {
        return CAutoDeletion::saveInterfaceTask(task, source);
    }

    // Automatic deletion (see CAutoDeletion).
    void setAutoDeletion(const CAutoDeletionMessages* settings, std::function<QSet<quint64>()> clients)
    {
        m_autoDeletion.setSettings(settings, std::move(clients));
    }
    void checkAutoDelete(const QString& messageId, const QList<MessageAbonent>& receivers,
                         const CMessageStatuses& statuses)
    {
        m_autoDeletion.checkAutoDelete(messageId, receivers, statuses);
    }
    int autoDeleteQueueSize() const { return m_autoDeletion.queueSize(); }
    CAutoDeletion* autoDeletion() { return &m_autoDeletion; }

    // For tests and the benchmark: the abonents in their current order.
    const QList<Abonent*>& abonents() const { return m_abonents; }
    Abonent* abonent(const QString& filteredName) const { return m_abonentsByName.value(filteredName); }
    QList<TransmitMessagePtr> messages(MessageDirType dirType) const { return m_messages[dirType].values(); }
    int taskCount() const { return m_tasks.size(); }

public slots:
    void loadNewMessage(int dirType, const QString& messageDirPath);
    void newTask(const QString& taskFilePath);
    void transmitInfoChanged(const QString& messageId);
    void messageDeleted(int messageDirType, const QString& messageId);
    void connected(const QString& abonentName, int channelType, int connectionId);
    void notConnected(const QString& abonentName, int channelType);
    void disconnected(const QString& abonentName, int channelType, int connectionId, bool wasUseful);
    // A client's answer to an automatic-deletion request.
    void autoDeletionResponse(quint64 clientId, const QString& messageId, bool canDelete)
    {
        m_autoDeletion.autoDeletionResponse(clientId, messageId, canDelete);
    }

private slots:
    void connectTick();

private:
    Q_DISABLE_COPY(CConnectionManager)

    // Loading.
    void loadAbonents();
    void loadTasks();
    void loadMessages();
    void loadMessagesFromDir(const QDir& dir, MessageDirType dirType);
    void removeUnfinishedCopies(const QDir& dir);
    bool removeUnstartedReception(const QDir& dir);
    static bool removeUnfilledReservation(const QDir& dir, const QString& name);
    QString loadTransmitInfo(TransmitMessage& message, const QDir& dir);
    void checkMessageAttaches(TransmitMessage& message);
    bool isTransitLoop(const TransmitMessage& message, const Abonent& abonent) const;
    void applyTransitLoopRule(const TransmitMessagePtr& message, const Abonent& abonent, const QString& receiverName);
    void forcePause(TransmitMessage& message, const QString& text);
    void removeTransitMessageWhenServed(const TransmitMessagePtr& message);
    void forgetMessage(const TransmitMessagePtr& message);
    TransmitTaskPtr makeTask(const QSharedPointer<CTask>& task, const QString& path) const;
    bool dropUnknownReceivers(CTaskOutputMessageDeleted& task, const QString& path);
    void queueTask(Abonent& abonent, const TransmitTaskPtr& unit);

    // Queues.
    Abonent* abonentFor(const QString& filteredReceiver) const;
    void enqueue(Abonent& abonent, const TransmitDataPtr& unit);
    bool dequeue(Abonent& abonent, const TransmitData* unit);
    void requeue(Abonent& abonent, const TransmitDataPtr& unit);
    QList<Abonent*> abonentsHolding(const TransmitData* unit) const;

    // Calling.
    bool tryCall(Abonent& abonent, const QDateTime& now);
    bool canCheckOnline(const Abonent& abonent) const;
    void endRound();
    void saveStatesWhenDue();
    void saveStates();
    void setStoredQuery(const Abonent& abonent, const QDateTime& time);
    void setStoredAnswer(const Abonent& abonent, const QDateTime& time);
    void announceStoredQuery(const Abonent& abonent);
    void startStatesSave();
    bool resolveDuplicateConnection(Abonent& abonent, int channelType, int connectionId);

    CAbstractManagerOwner* const m_owner;
    CAbstractChannelsHost* m_host = nullptr;
    QString m_ownName;
    QString m_ownFilteredName;
    QList<Abonent*> m_abonents; // owned
    QHash<QString, Abonent*> m_abonentsByName;
    QHash<QString, QString> m_transitNodes;
    QSet<QString> m_directoryNames; // every abonent of the directory, working or not
    bool m_directoryRead = false;
    std::atomic<bool> m_roundRunning { false };
    std::atomic<bool> m_priorityPending { false };
    bool m_loading = false; // queues are sorted once at the end of init
    QHash<QString, TransmitMessagePtr> m_messages[5]; // by MessageDirType, then id
    QHash<QString, TransmitMessagePtr> m_messagesById;
    QHash<QString, TransmitMessagePtr> m_inputMessagesById;
    QSet<TransmitTaskPtr> m_tasks;
    QSet<QString> m_receivingMessages;
    QList<UniqueConnection> m_uniqueConnections;
    QTimer m_connectTimer;
    int m_callCursor = 0;
    CAbonentsStates m_abonentsStates;
    QElapsedTimer m_statesSaveTimer;
    bool m_statesChanged = false;
    CTaskRouter m_taskRouter;
    CAutoDeletion m_autoDeletion;
};
