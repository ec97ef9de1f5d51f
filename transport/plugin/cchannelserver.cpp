/*
 * Keeps a server's connection threads until they end. endThreads() waits for them up to one
 * deadline, deletes those that finished and keeps the rest. A 20 ms timer in the server thread
 * reaps the kept threads, then runs the callback set by whenThreadsEnded().
 */
#include "cchannelserver.h"

#include "cabstractprotocolfactory.h"
#include "csettings.h"
#include "globaldebug.h"

#include <QDeadlineTimer>
#include <QThread>
#include <QTimer>

#include <utility>

namespace {

const int ReapInterval = 20; // ms

// Waits even for a finished thread, so it has fully ended before its debug numbering is released
// and it is deleted.
void deleteEnded(QThread* thread)
{
    thread->wait();
    Global::releaseDebugThread(thread);
    delete thread;
}

} // namespace

CChannelServer::CChannelServer(int channelType, QObject* parent)
    : QObject(parent)
    , m_channelType(channelType)
{
}

// Only a server deleted without a finished stop can still hold threads here; they use
// it, so it waits for them.
CChannelServer::~CChannelServer()
{
    for (QThread* thread : qAsConst(m_lateThreads))
        deleteEnded(thread);
}

void CChannelServer::setProtocolFactory(CAbstractProtocolFactory* factory)
{
    m_protocolFactory.reset(factory);
}

void CChannelServer::start()
{
}

void CChannelServer::stop()
{
}

void CChannelServer::settingsWasChanged()
{
}

int CChannelServer::stopTimeout()
{
    // The value is read on the first call and kept in a static, with default 10000 and bounds 100
    // and 60000.
    static const int value =
        CSettings().intValue(QStringLiteral("Details/transportServerThreadStopTimeout"), 10000, 100, 60000);
    return value;
}

bool CChannelServer::endThreads(const QList<QThread*>& threads)
{
    // All threads share one deadline: with 10000 ms they get 9000 ms together, not 9000 ms each.
    const QDeadlineTimer deadline(int(stopTimeout() * 0.9f));
    for (QThread* thread : threads)
        thread->wait(deadline);
    bool allEnded = true;
    for (QThread* thread : threads) {
        if (!thread->isRunning()) {
            deleteEnded(thread);
            continue;
        }
        // A connection that ignores its stop still runs its tear-down once its loop ends.
        allEnded = false;
        thread->quit();
        m_lateThreads.append(thread);
    }
    if (allEnded)
        return true;
    // The timer is made once and reused by later stops.
    if (!m_reaper) {
        m_reaper = std::make_unique<QTimer>();
        connect(m_reaper.get(), &QTimer::timeout, this, &CChannelServer::reapLateThreads);
    }
    m_reaper->start(ReapInterval);
    return false;
}

void CChannelServer::whenThreadsEnded(const std::function<void()>& done)
{
    if (m_lateThreads.isEmpty()) {
        done();
        return;
    }
    // A later call replaces an earlier callback that has not yet run.
    m_whenThreadsEnded = done;
}

void CChannelServer::reapLateThreads()
{
    for (auto it = m_lateThreads.begin(); it != m_lateThreads.end();) {
        if (!(*it)->isFinished()) {
            ++it;
            continue;
        }
        deleteEnded(*it);
        it = m_lateThreads.erase(it);
    }
    if (!m_lateThreads.isEmpty())
        return;
    m_reaper->stop();
    // The callback is exchanged for null before it is called, so it runs only once.
    if (m_whenThreadsEnded)
        std::exchange(m_whenThreadsEnded, nullptr)();
}
