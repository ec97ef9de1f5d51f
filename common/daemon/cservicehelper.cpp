/*
 * Tells the service manager about the daemon's life: the constructor registers a static control
 * handler that finds this object through g_helper, reportRunning sends READY once after start, and
 * a Terminate event or the destructor sends STOPPING. m_state, guarded by m_stateMutex, keeps each
 * notice from being sent twice and keeps READY from following a stop.
 */
#include "cservicehelper.h"

#include "consolecontrol.h"
#include "_cfunctiondebug.h"
#include "globaldebug.h"
#include "servicemanager.h"

#include <QCoreApplication>

#include <atomic>
#include <utility>

namespace {

const QString Source = QStringLiteral("CServiceHelper");

// The static control handler has no object, so it reaches the one helper through this pointer; a
// null means no helper is set up and events are not taken.
std::atomic<CServiceHelper*> g_helper { nullptr };

} // namespace

CServiceHelper::CServiceHelper(const QString& serviceName, std::function<void()> quit)
    : m_serviceName(serviceName)
    , m_quit(std::move(quit))
{
    ORMIX_TRACE;
    if (!Platform::isManagedService()) {
        Global::debug(Source, QStringLiteral("Служба '%1' запущена как обычное приложение. Для работы в консоли: %2 dev")
                                  .arg(m_serviceName, QCoreApplication::arguments().value(0)));
        m_failed = true;
        return;
    }
    // Set before the handler is installed, so an event that arrives at once already finds the
    // helper.
    g_helper = this;
    if (!Platform::setControlHandler(&CServiceHelper::control, true)) {
        Global::debug(Source, QStringLiteral("Служба '%1' не может принимать команды менеджера служб: %2")
                                  .arg(m_serviceName, qt_error_string()));
        g_helper = nullptr;
        // On failure the destructor does nothing: no handler to remove and no state to report.
        m_failed = true;
    }
}

CServiceHelper::~CServiceHelper()
{
    ORMIX_TRACE;
    if (m_failed)
        return;
    // The daemon may have ended the event loop by itself: the manager learns it too.
    bool wasRunning = false;
    {
        QMutexLocker lock(&m_stateMutex);
        // Read and changed under the mutex, so the destructor and stopService on the control
        // thread send STOPPING only once between them.
        wasRunning = m_state == Running;
        m_state = Stopping;
    }
    if (wasRunning)
        report(QByteArrayLiteral("STOPPING=1"));
    Platform::setControlHandler(&CServiceHelper::control, false);
    g_helper = nullptr;
}

void CServiceHelper::reportRunning()
{
    ORMIX_TRACE;
    {
        QMutexLocker lock(&m_stateMutex);
        // A stop that came during start has set Stopping, so READY and started() are not sent
        // after it.
        if (m_state != Starting)
            return;
        m_state = Running;
    }
    report(QByteArrayLiteral("READY=1"));
    emit started();
}

// On the control thread. A re-read request has nothing to re-read yet and is only
// taken off the console handler; an interrupt is left to it.
bool CServiceHelper::control(Platform::ControlEvent event)
{
    CServiceHelper* helper = g_helper;
    if (!helper)
        return false;
    if (event == Platform::ControlEvent::Terminate) {
        helper->stopService();
        return true;
    }
    return event == Platform::ControlEvent::HangUp;
}

void CServiceHelper::stopService()
{
    ORMIX_TRACE;
    bool wasStopping = false;
    {
        QMutexLocker lock(&m_stateMutex);
        // A repeated Terminate sends no second STOPPING but still emits stoped() and calls m_quit
        // again.
        wasStopping = m_state == Stopping;
        m_state = Stopping;
    }
    if (!wasStopping)
        report(QByteArrayLiteral("STOPPING=1"));
    emit stoped();
    m_quit();
}

void CServiceHelper::report(const QByteArray& state)
{
    // A nonzero error is only logged; the state change made under the mutex stands.
    const int error = Platform::notifyServiceManager(state);
    if (error)
        Global::debug(Source, QStringLiteral("Не удалось сообщить менеджеру служб состояние %1 службы '%2': %3")
                                  .arg(QString::fromLatin1(state), m_serviceName, qt_error_string(error)));
}
