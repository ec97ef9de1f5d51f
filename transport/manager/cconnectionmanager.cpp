#include "cconnectionmanager.h"

#include "cabstractmanagerowner.h"
#include "cdaemonlocker.h"
#include "global.h"

#include <QThread>

namespace {

const QString Source = QStringLiteral("CConnectionManager");

} // namespace

CConnectionManager::CConnectionManager(CAbstractManagerOwner* owner, QObject* parent)
    : QObject(parent)
    , m_owner(owner)
    , m_queues(owner, [this] { requestPriorities(); })
    , m_taskRouter(owner, m_queues, [this] { requestPriorities(); })
    , m_autoDeletion(owner, m_queues)
{
    ORMIX_TRACE;
    m_connectTimer.setInterval(CSettings().intValue(QStringLiteral("Details/transportConnectionTickInterval"), 100, 50, 60000));
    connect(&m_connectTimer, &QTimer::timeout, this, &CConnectionManager::connectTick);
}

CConnectionManager::~CConnectionManager()
{
    internalClear();
}

void CConnectionManager::init()
{
    ORMIX_TRACE;
    m_host = m_owner->channelsHost();
    internalClear();
    const QString error = m_abonentsStates.loadData();
    if (!error.isEmpty())
        Global::debug(Source, QStringLiteral("Ошибка загрузки онлайн состояния абонентов. %1").arg(error), 0);
    m_queues.load(m_abonentsStates);
    calcAbonentsPriority();
}

void CConnectionManager::start()
{
    m_connectTimer.start();
}

void CConnectionManager::stop()
{
    ORMIX_TRACE;
    m_connectTimer.stop();
    m_roundRunning = false;
    m_priorityPending = false;
    m_callCursor = 0;
    if (m_statesSaveTimer.isValid()) {
        m_statesSaveTimer.invalidate();
        saveStates();
    }
}

void CConnectionManager::internalClear()
{
    m_queues.clear();
    m_roundRunning = false;
    m_priorityPending = false;
    m_callCursor = 0;
}

// Re-sorting belongs to the main thread; a protocol thread queues it there.
void CConnectionManager::requestPriorities()
{
    if (QThread::currentThread() == thread()) {
        calcAbonentsPriority();
        return;
    }
    QMetaObject::invokeMethod(
        this,
        [this] {
            CDaemonLocker lock(m_owner->mutex());
            calcAbonentsPriority();
        },
        Qt::QueuedConnection);
}
