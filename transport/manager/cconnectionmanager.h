#pragma once

#include "cabonentqueues.h"
#include "cautodeletion.h"
#include "ccallscheduler.h"
#include "cconnectionregisters.h"
#include "cfolderscan.h"
#include "cqueueloader.h"
#include "ctaskrouter.h"

#include <QObject>
#include <QTimer>

class CAbstractManagerOwner;

// The scheduler of the transport daemon: it owns the abonents' queues (CAbonentQueues),
// the registers of the running connections (CConnectionRegisters), the call scheduler
// (CCallScheduler), the task router (CTaskRouter) and the automatic deletion
// (CAutoDeletion), loads and clears them together, and hands each caller the part it
// works with; between loads its folder scan (CFolderScan) takes what came unannounced. A reload leaves the registers, which describe running connections.
//
// Threads. The object lives in the main thread. Each part keeps its own rules: the
// queues take the daemon mutex or want it held, the call scheduler runs on the main
// thread alone.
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
    using UniqueConnection = CConnectionRegisters::UniqueConnection;
    using ReplacedFlag = CConnectionRegisters::ReplacedFlag;

    // The owner must outlive the manager.
    explicit CConnectionManager(CAbstractManagerOwner* owner, QObject* parent = nullptr);
    ~CConnectionManager() override;

    // Loads everything afresh: abonent states, abonents, tasks, messages, priorities;
    // received messages as indexing says (CQueueLoader::load).
    // Main thread, with the mutex held or before any protocol thread runs.
    void init(CQueueLoader::InputIndexing indexing = CQueueLoader::InputAtOnce);
    // Takes the abonents of a new directory while the channels and their connections go
    // on (CQueueLoader::reloadAbonents); false, with nothing changed, when that takes an
    // init. Main thread, with the mutex held.
    bool reloadAbonents();
    // Starts and stops the call tick, the folder scan and the return of set-aside tasks
    // ("Details/transportSetAsideReturnInterval" s). stop also saves pending abonent states.
    void start();
    void stop();
    void internalClear();

    CAbonentQueues* queues() { return &m_queues; }
    const CAbonentQueues* queues() const { return &m_queues; }
    CConnectionRegisters* registers() { return &m_registers; }
    CCallScheduler* scheduler() { return &m_scheduler; }
    CTaskRouter* taskRouter() { return &m_taskRouter; }
    CAutoDeletion* autoDeletion() { return &m_autoDeletion; }
    CFolderScan* folderScan() { return &m_folderScan; }

private:
    Q_DISABLE_COPY(CConnectionManager)

    void takeBackSetAside();

    CAbstractManagerOwner* const m_owner;
    QTimer m_setAsideTimer;
    CAbonentQueues m_queues;
    CConnectionRegisters m_registers;
    CCallScheduler m_scheduler;
    CAutoDeletion m_autoDeletion;
    CTaskRouter m_taskRouter;
    CFolderScan m_folderScan;
};
