/*
 * Builds the transport manager's parts over one owner and ties their life cycle together. The
 * queues and the task router reach the call scheduler through callbacks that request new
 * priorities. init and reloadAbonents load data and then recompute priorities. start and stop
 * drive the scheduler, the folder scan and a timer that returns set-aside tasks to the queues.
 */
#include "cconnectionmanager.h"

#include "cabstractmanagerowner.h"
#include "cdaemonlocker.h"
#include "csettings.h"
#include "global.h"

CConnectionManager::CConnectionManager(CAbstractManagerOwner* owner, QObject* parent)
    : QObject(parent)
    , m_owner(owner)
    , m_queues(owner, [this] { m_scheduler.requestPriorities(); })
    , m_registers(owner, m_queues)
    , m_scheduler(owner, m_queues)
    , m_autoDeletion(owner, m_queues)
    , m_taskRouter(owner, m_queues, m_registers, m_autoDeletion, [this] { m_scheduler.requestPriorities(); })
    , m_folderScan(owner, *m_queues.loader())
{
    ORMIX_TRACE;
    // The interval is read in seconds, with a default of 3600 and bounds of 1 and 3600, then
    // turned into milliseconds: 3600 gives 3 600 000 ms.
    m_setAsideTimer.setInterval(CSettings().intValue(QStringLiteral("Details/transportSetAsideReturnInterval"), 3600, 1, 3600) * 1000);
    connect(&m_setAsideTimer, &QTimer::timeout, this, &CConnectionManager::takeBackSetAside);
}

CConnectionManager::~CConnectionManager()
{
    internalClear();
}

void CConnectionManager::init(CQueueLoader::InputIndexing indexing)
{
    ORMIX_TRACE;
    internalClear();
    // States are loaded first because the loader's load call below takes them from the scheduler.
    m_scheduler.loadStates();
    m_folderScan.baseline();
    m_queues.loader()->load(m_scheduler.abonentsStates(), indexing);
    m_scheduler.calcAbonentsPriority();
}

bool CConnectionManager::reloadAbonents()
{
    ORMIX_TRACE;
    // What a peer said it could never take is offered to it again under the new list.
    m_queues.takeBackSetAside();
    if (!m_queues.loader()->reloadAbonents(m_scheduler.abonentsStates()))
        return false;
    // A round of calls walks the list as it was.
    m_scheduler.clear();
    m_scheduler.keysChanged();
    m_scheduler.calcAbonentsPriority();
    return true;
}

void CConnectionManager::start()
{
    m_scheduler.start();
    m_folderScan.start();
    m_setAsideTimer.start();
}

void CConnectionManager::stop()
{
    m_queues.loader()->stopInput();
    m_folderScan.stop();
    m_setAsideTimer.stop();
    m_scheduler.stop();
}

void CConnectionManager::takeBackSetAside()
{
    // Runs from the timer on the main thread and takes the daemon mutex that the queues need held.
    CDaemonLocker lock(m_owner->mutex());
    m_queues.takeBackSetAside();
    m_scheduler.calcAbonentsPriority();
}

void CConnectionManager::internalClear()
{
    m_queues.clear();
    m_scheduler.clear();
}
