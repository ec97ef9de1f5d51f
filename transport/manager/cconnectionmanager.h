#pragma once

#include "cabonentqueues.h"
#include "cautodeletion.h"
#include "ccallscheduler.h"
#include "ctaskrouter.h"

#include <QObject>

class CAbstractManagerOwner;
class CMessageStatuses;

// The scheduler of the transport daemon as the daemon and the transport protocols see
// it: it owns the abonents' queues (CAbonentQueues), the call scheduler (CCallScheduler),
// the task router (CTaskRouter) and the automatic deletion (CAutoDeletion), and hands
// each call to the part that does the work.
//
// Threads. The object lives in the main thread. Each operation keeps the rules of the
// part it reaches: the queues take the daemon mutex or want it held, the call scheduler
// runs on the main thread alone.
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
    using ReplacedFlag = CAbonentQueues::ReplacedFlag;

    // The owner must outlive the manager.
    explicit CConnectionManager(CAbstractManagerOwner* owner, QObject* parent = nullptr);
    ~CConnectionManager() override;

    // Loads everything afresh: abonent states, abonents, tasks, messages, priorities.
    // Main thread, with the mutex held or before any protocol thread runs.
    void init();
    // Starts and stops the call tick. stop also saves pending abonent states.
    void start() { m_scheduler.start(); }
    void stop() { m_scheduler.stop(); }
    void internalClear();

    QString ownName() const { return m_queues.ownName(); }
    QString ownFilteredName() const { return m_queues.ownFilteredName(); }

    // Loading steps and index look-ups; the caller holds the mutex.
    TransmitMessagePtr loadMessage(const QDir& dir, MessageDirType dirType) { return m_queues.loadMessage(dir, dirType); }
    TransmitMessagePtr addInputMessage(const COrmixMessage& record) { return m_queues.addInputMessage(record); }
    bool assignMessage(const TransmitMessagePtr& message) { return m_queues.assignMessage(message); }
    void loadTask(const QString& path) { m_queues.loadTask(path); }
    void removeIncompleteMessage(const TransmitMessagePtr& message) { m_queues.removeIncompleteMessage(message); }
    TransmitMessagePtr messageById(const QString& id) const { return m_queues.messageById(id); }
    TransmitMessagePtr inputMessageById(const QString& id) const { return m_queues.inputMessageById(id); }

    // Operations of the transport protocols; each locks the mutex itself, but for
    // dataTransmitted, whose caller holds it.
    TransmitDataPtr dataForAbonent(const QString& filteredName, const QStringList& skipped)
    {
        return m_queues.dataForAbonent(filteredName, skipped);
    }
    bool addReceivingMessage(const QString& id) { return m_queues.addReceivingMessage(id); }
    void removeReceivingMessage(const QString& id) { m_queues.removeReceivingMessage(id); }
    bool addUniqueConnection(const UniqueConnection& connection) { return m_queues.addUniqueConnection(connection); }
    void removeUniqueConnection(CTransportProtocol* protocol) { m_queues.removeUniqueConnection(protocol); }
    void noteWorkLeftAtIdleEnd(const QString& filteredName, const QStringList& refusedIds)
    {
        m_queues.noteWorkLeftAtIdleEnd(filteredName, refusedIds);
    }
    bool channelSettings(const QString& filteredName, int channelType, QByteArray* settings) const
    {
        return m_queues.channelSettings(filteredName, channelType, settings);
    }
    // Grows whenever work is queued; any thread, no lock.
    quint64 workGeneration() const { return m_queues.workGeneration(); }
    bool needAbortDataTransmittion(const QString& filteredName, const TransmitMessagePtr& current)
    {
        return m_queues.needAbortDataTransmittion(filteredName, current);
    }
    QStringList filteredReceivers(const QString& filteredName, const TransmitMessage* message)
    {
        return m_queues.filteredReceivers(filteredName, message);
    }
    // A task packet from the peer of that filtered name; false when it was not taken
    // for want of room (see CTaskRouter).
    bool taskReceived(const QString& peerFilteredName, const QByteArray& bytes)
    {
        return m_taskRouter.taskReceived(peerFilteredName, bytes);
    }
    void dataTransmitted(const QString& filteredName, const TransmitDataPtr& unit)
    {
        m_queues.dataTransmitted(filteredName, unit);
    }

    // Recomputes the abonents' priorities and their order. Main thread, mutex held.
    void calcAbonentsPriority() { m_scheduler.calcAbonentsPriority(); }

    CCallScheduler* scheduler() { return &m_scheduler; }

    // Automatic deletion (see CAutoDeletion).
    void setAutoDeletion(const CAutoDeletionMessages* settings, std::function<QSet<quint64>(int)> clients)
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
    // The same notices from an IPC client whose account may write clientLevels
    // (Global::writableLevels): a message of another level is left alone.
    void clientTransmitInfoChanged(const QString& messageId, int clientLevels)
    {
        if (m_queues.clientMayTouch(MessageDirOutput, messageId, clientLevels))
            m_queues.transmitInfoChanged(messageId);
    }
    void clientMessageDeleted(int messageDirType, const QString& messageId, int clientLevels)
    {
        if (m_queues.clientMayTouch(messageDirType, messageId, clientLevels))
            m_queues.messageDeleted(messageDirType, messageId);
    }
    void connected(const QString& abonentName, int channelType, int connectionId)
    {
        m_scheduler.connected(abonentName, channelType, connectionId);
    }
    void notConnected(const QString& abonentName, int channelType) { m_scheduler.notConnected(abonentName, channelType); }
    void disconnected(const QString& abonentName, int channelType, int connectionId, bool wasUseful)
    {
        m_scheduler.disconnected(abonentName, channelType, connectionId, wasUseful);
    }
    // A client's answer to an automatic-deletion request.
    void autoDeletionResponse(quint64 clientId, const QString& messageId, bool canDelete)
    {
        m_autoDeletion.autoDeletionResponse(clientId, messageId, canDelete);
    }

private:
    Q_DISABLE_COPY(CConnectionManager)

    CAbonentQueues m_queues;
    CCallScheduler m_scheduler;
    CTaskRouter m_taskRouter;
    CAutoDeletion m_autoDeletion;
};
