#pragma once

#include "cabonentqueues.h"
#include "cabonentsstates.h"
#include "cautodeletion.h"
#include "ctaskrouter.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <atomic>

class CAbstractChannelsHost;
class CAbstractManagerOwner;
class CMessageStatuses;

// The scheduler of the transport daemon: it owns the abonents' queues (CAbonentQueues),
// the task router (CTaskRouter) and the automatic deletion (CAutoDeletion), keeps the
// abonents' priorities and the call tick, and is what the daemon and the transport
// protocols call.
//
// Threads. The object lives in the main thread. The abonent order, the priorities, the
// call cursor and every abonent's and channel's call fields belong to the main thread
// alone: the call tick and the connection events use them without a lock, and every
// re-sort runs there. The queues keep their own lock rules (see CAbonentQueues). A
// protocol thread never re-sorts: a priority recomputation it causes is queued to the
// main thread.
class CConnectionManager : public QObject
{
    Q_OBJECT

public:
    using TransmitData = CAbonentQueues::TransmitData;
    using TransmitMessage = CAbonentQueues::TransmitMessage;
    using TransmitTask = CAbonentQueues::TransmitTask;
    using TransmitDataPtr = CAbonentQueues::TransmitDataPtr;
    using TransmitMessagePtr = CAbonentQueues::TransmitMessagePtr;
    using TransmitTaskPtr = CAbonentQueues::TransmitTaskPtr;
    using AbonentChannel = CAbonentQueues::AbonentChannel;
    using Abonent = CAbonentQueues::Abonent;
    using UniqueConnection = CAbonentQueues::UniqueConnection;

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

    QString ownName() const { return m_queues.ownName(); }
    QString ownFilteredName() const { return m_queues.ownFilteredName(); }

    // Loading steps and index look-ups; the caller holds the mutex.
    TransmitMessagePtr loadMessage(const QDir& dir, MessageDirType dirType) { return m_queues.loadMessage(dir, dirType); }
    bool assignMessage(const TransmitMessagePtr& message) { return m_queues.assignMessage(message); }
    void loadTask(const QString& path) { m_queues.loadTask(path); }
    void removeIncompleteMessage(const TransmitMessagePtr& message) { m_queues.removeIncompleteMessage(message); }
    TransmitMessagePtr messageById(const QString& id) const { return m_queues.messageById(id); }
    TransmitMessagePtr inputMessageById(const QString& id) const { return m_queues.inputMessageById(id); }

    // Operations of the transport protocols; each locks the mutex itself, but for
    // dataTransmitted, whose caller holds it.
    TransmitDataPtr dataForAbonent(const QString& filteredName, const QStringList& skippedIds)
    {
        return m_queues.dataForAbonent(filteredName, skippedIds);
    }
    bool addReceivingMessage(const QString& id) { return m_queues.addReceivingMessage(id); }
    void removeReceivingMessage(const QString& id) { m_queues.removeReceivingMessage(id); }
    bool addUniqueConnection(const QString& name, int channelType, CTransportProtocol* protocol)
    {
        return m_queues.addUniqueConnection(name, channelType, protocol);
    }
    void removeUniqueConnection(CTransportProtocol* protocol) { m_queues.removeUniqueConnection(protocol); }
    bool needAbortDataTransmittion(const QString& filteredName, const TransmitMessagePtr& current)
    {
        return m_queues.needAbortDataTransmittion(filteredName, current);
    }
    QStringList filteredReceivers(const QString& filteredName, const TransmitMessage* message)
    {
        return m_queues.filteredReceivers(filteredName, message);
    }
    // A task packet from the peer of that filtered name.
    void taskReceived(const QString& peerFilteredName, const QByteArray& bytes)
    {
        m_taskRouter.taskReceived(peerFilteredName, bytes);
    }
    void dataTransmitted(const QString& filteredName, const TransmitDataPtr& unit)
    {
        m_queues.dataTransmitted(filteredName, unit);
    }

    // Recomputes the abonents' priorities and their order. Main thread, mutex held.
    void calcAbonentsPriority();
    // Re-sorts the abonents on the main thread; from another thread the work is queued there.
    void requestPriorities();

    CAbonentQueues& queues() { return m_queues; }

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
    const QList<Abonent*>& abonents() const { return m_queues.abonents(); }
    Abonent* abonent(const QString& filteredName) const { return m_queues.abonent(filteredName); }
    QList<TransmitMessagePtr> messages(MessageDirType dirType) const { return m_queues.messages(dirType); }
    int taskCount() const { return m_queues.taskCount(); }

public slots:
    void loadNewMessage(int dirType, const QString& messageDirPath) { m_queues.loadNewMessage(dirType, messageDirPath); }
    void newTask(const QString& taskFilePath) { m_queues.newTask(taskFilePath); }
    void transmitInfoChanged(const QString& messageId) { m_queues.transmitInfoChanged(messageId); }
    void messageDeleted(int messageDirType, const QString& messageId) { m_queues.messageDeleted(messageDirType, messageId); }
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
    CAbonentQueues m_queues;
    std::atomic<bool> m_roundRunning { false };
    std::atomic<bool> m_priorityPending { false };
    QTimer m_connectTimer;
    int m_callCursor = 0;
    CAbonentsStates m_abonentsStates;
    QElapsedTimer m_statesSaveTimer;
    bool m_statesChanged = false;
    CTaskRouter m_taskRouter;
    CAutoDeletion m_autoDeletion;
};
