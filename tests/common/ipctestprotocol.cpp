/*
 * Implements a protocol that records its own life for the IPC tests: each TestProtocol takes an
 * entry in the shared Recorder when it is made, and its callbacks append named events there, so a
 * test reads back, connection by connection, what happened and which threads made and deleted it.
 * processPacket dispatches on the packet type to log, echo, flood, stop itself or wait; each of
 * the three waits ends on its own signal (the release flag, the thread's stop request, or an
 * interruption) or after ten seconds. Every Recorder method locks one mutex, so protocol threads
 * and the test thread may call them at once.
 */
#include "ipctestprotocol.h"

#include "cthreadstop.h"
#include "globaldebug.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QMutex>
#include <QThread>
#include <QWaitCondition>

// Shared by all protocol objects and read by the tests; reset clears it between cases.
Recorder g_recorder;
// Set by the test to end every block() in progress; it is only read here.
std::atomic_bool g_releaseBlocked { false };

namespace {

// However a test goes, a blocked connection lets go in the end.
const int MaxBlockTime = 10000;
// Each flood chunk is 1 MiB, so a flood writes 32 MiB in all.
const int FloodChunks = 32;

} // namespace

int Recorder::add()
{
    QMutexLocker lock(&m_mutex);
    m_entries.append(Entry());
    // The id is the entry's index; entries are only appended, so an id stays the same until reset.
    return m_entries.size() - 1;
}

void Recorder::record(int id, const QString& event)
{
    QMutexLocker lock(&m_mutex);
    m_entries[id].events.append(event);
}

void Recorder::setThread(int id, QThread* thread, bool deleted)
{
    QMutexLocker lock(&m_mutex);
    (deleted ? m_entries[id].deletedIn : m_entries[id].thread) = thread;
}

void Recorder::reset()
{
    QMutexLocker lock(&m_mutex);
    m_entries.clear();
}

int Recorder::size() const
{
    QMutexLocker lock(&m_mutex);
    return m_entries.size();
}

QStringList Recorder::events(int id) const
{
    QMutexLocker lock(&m_mutex);
    // An id beyond the entries, as after a reset, gives an empty list rather than failing.
    return id < m_entries.size() ? m_entries.at(id).events : QStringList();
}

QThread* Recorder::thread(int id) const
{
    QMutexLocker lock(&m_mutex);
    return id < m_entries.size() ? m_entries.at(id).thread : nullptr;
}

QThread* Recorder::deletedIn(int id) const
{
    QMutexLocker lock(&m_mutex);
    return id < m_entries.size() ? m_entries.at(id).deletedIn : nullptr;
}

TestProtocol::TestProtocol()
    : m_id(g_recorder.add())
{
    // m_id is set in the initializer list, so the entry exists before the thread is stored in it.
    g_recorder.setThread(m_id, QThread::currentThread(), false);
}

TestProtocol::~TestProtocol()
{
    // Stored apart from the making thread, so a test can check where the object was deleted.
    g_recorder.setThread(m_id, QThread::currentThread(), true);
    g_recorder.record(m_id, QStringLiteral("deleted"));
}

void TestProtocol::processPacket(CIpcPacket* packet)
{
    // A null packet is recorded as "idle" instead of being dispatched.
    if (!packet) {
        g_recorder.record(m_id, QStringLiteral("idle"));
        return;
    }
    switch (packet->type()) {
    case ValueType: {
        // The cast holds because TestPacketsFactory makes a ValuePacket for ValueType.
        const auto* value = static_cast<ValuePacket*>(packet);
        g_recorder.record(m_id, QStringLiteral("value %1 %2").arg(value->number).arg(value->text));
        write(toByteArray(*value));
        break;
    }
    case ListType:
        g_recorder.record(m_id, QStringLiteral("list ") + static_cast<ListPacket*>(packet)->items.join(QLatin1Char(',')));
        break;
    case BlobType:
        g_recorder.record(m_id, QStringLiteral("blob %1").arg(static_cast<BlobPacket*>(packet)->data.size()));
        break;
    case BlockType:
        block();
        break;
    case FloodType:
        // Writes far more than a peer reads at once; "flooded" is recorded only after every write
        // call has returned.
        for (int i = 0; i < FloodChunks; ++i)
            write(QByteArray(1 << 20, 'f'));
        g_recorder.record(m_id, QStringLiteral("flooded"));
        break;
    case StopType:
        g_recorder.record(m_id, QStringLiteral("stopping"));
        stop();
        break;
    case HelloType:
        helloAccepted();
        break;
    case PollStopType:
        pollStop();
        break;
    case WaitStopType:
        waitStop();
        break;
    }
}

void TestProtocol::pollStop()
{
    g_recorder.record(m_id, QStringLiteral("polling"));
    QElapsedTimer clock;
    clock.start();
    // Checks every 5 ms; the final line tells a stop request from the ten-second limit.
    while (!CThreadStop::requestedHere() && clock.elapsed() < MaxBlockTime)
        QThread::msleep(5);
    g_recorder.record(m_id, CThreadStop::requestedHere() ? QStringLiteral("gave up") : QStringLiteral("timed out"));
}

// With no limit of its own but the test's, as a statement or a lock waited for may be.
void TestProtocol::waitStop()
{
    QMutex mutex;
    QWaitCondition wake;
    bool interrupted = false;
    {
        // The callback sets the flag under the mutex the waiter holds while it checks, so a wake
        // cannot fall between the check and the wait.
        const CThreadStop::Interruption interruption([&] {
            QMutexLocker lock(&mutex);
            interrupted = true;
            wake.wakeAll();
        });
        g_recorder.record(m_id, QStringLiteral("waiting"));
        const QDeadlineTimer deadline(MaxBlockTime);
        QMutexLocker lock(&mutex);
        // wait returns false at the deadline, which ends the loop; the flag is checked first, so
        // spurious wakes only loop again.
        while (!interrupted && wake.wait(&mutex, deadline)) {
        }
    }
    g_recorder.record(m_id, interrupted ? QStringLiteral("interrupted") : QStringLiteral("timed out"));
}

// Keeps writing to the log while it waits, so that the log's lock is busy when the
// server gives up on this thread.
void TestProtocol::block()
{
    g_recorder.record(m_id, QStringLiteral("blocked"));
    QElapsedTimer clock;
    clock.start();
    // Logs every 10 ms until the flag is set or ten seconds pass.
    while (!g_releaseBlocked && clock.elapsed() < MaxBlockTime) {
        Global::debug(QStringLiteral("TestProtocol"), QStringLiteral("still blocked"));
        QThread::msleep(10);
    }
    g_recorder.record(m_id, QStringLiteral("released"));
}

std::unique_ptr<CIpcPacketsFactory> TestProtocol::packetsFactory() const
{
    return std::make_unique<TestPacketsFactory>();
}

void TestProtocol::onStart()
{
    g_recorder.record(m_id, QStringLiteral("start"));
}

void TestProtocol::clear()
{
    g_recorder.record(m_id, QStringLiteral("clear"));
}

void TestProtocol::onStop()
{
    g_recorder.record(m_id, QStringLiteral("onStop"));
}
