/*
 * Carries every journal operation of the daemon into one dedicated thread that holds the journal
 * connections. Waiting operations go through call, which posts a lambda to the worker with a
 * blocking queued connection and first commits what is queued. Queued rows go through queue into
 * the worker's lists, where a single-shot timer commits them together through
 * CJournalsManager::commitTogether. The thread's finished signal commits what is left as its last
 * work, and stop posts the quit behind everything already sent. The instance is created on demand
 * under a mutex.
 */
#include "ctransportjournals.h"

#include "_cfunctiondebug.h"
#include "cjournalsmanager.h"
#include "cloglevelscope.h"
#include "cormixmessage.h"
#include "cstagetimes.h"
#include "globaldebug.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <functional>

namespace {

const QString Source = QStringLiteral("CTransportJournals");
// How many milliseconds stop waits for the thread to end before it logs and returns false.
const unsigned long StopWait = 500;

QMutex g_instanceMutex;
CTransportJournals* g_instance = nullptr;

} // namespace

// The journal thread's object: every journal call runs in its context, and the queued
// lines wait here for their commit.
class _CTransportJournalsWorker : public QObject
{
    Q_OBJECT

public:
    // The worker keeps a reference to the owner's CThreadStop. m_stop is declared before m_worker,
    // so it is destroyed after the worker.
    explicit _CTransportJournalsWorker(CThreadStop& stop)
        : m_stop(stop)
    {
        m_timer.setSingleShot(true);
        m_timer.setInterval(CTransportJournals::CommitDelayMs);
        // The lambda runs in the worker's thread, which is the journal thread once open has moved
        // the worker there.
        connect(&m_timer, &QTimer::timeout, this, [this] { commitQueued(); });
    }

    // inputKey: inputKey() of the received message whose row the operation writes, or empty.
    void queue(std::function<bool()> operation, std::function<void()> committed, const QString& inputKey)
    {
        m_queued.append(std::move(operation));
        if (committed)
            m_afterCommit.append(std::move(committed));
        if (!inputKey.isEmpty())
            m_queuedInput.insert(inputKey);
        // Only the first line of a batch starts the timer. Restarting it for every line would let
        // a steady stream of lines put the commit off without end.
        if (!m_timer.isActive())
            m_timer.start();
    }

    // Every queued line in one commit per level, then what waited for it. A line whose
    // statement failed (a lock held too long) counts as a failed commit: the commit
    // itself goes through without it.
    void commitQueued()
    {
        m_timer.stop();
        // Set before the empty check so that a commit with nothing queued reports success.
        m_committed = true;
        if (m_queued.isEmpty())
            return;
        // The batch is moved into locals and the members emptied before anything runs. Lines
        // queued meanwhile then go into the next batch, not into the list being iterated.
        const QList<std::function<bool()>> queued = std::move(m_queued);
        const QList<std::function<void()>> afterCommit = std::move(m_afterCommit);
        m_queued.clear();
        m_afterCommit.clear();
        // From here queuesInput no longer finds these keys; the journal itself answers for them
        // after the commit.
        m_queuedInput.clear();
        {
            // While bound, a requestStop from another thread can cut the commit's waits for locks.
            const CThreadStop::Binding binding(m_stop);
            bool written = true;
            m_committed = CJournalsManager::instance()->commitTogether([&queued, &written] {
                for (const std::function<bool()>& operation : queued)
                    written = operation() && written;
            });
            // If the commit succeeds but one line returned false, m_committed ends false.
            m_committed = m_committed && written;
        }
        // Once any batch fails, m_committedAll stays false until opened() resets it at the next
        // open.
        m_committedAll = m_committedAll && m_committed;
        // Told after a failed commit too: the message is on disk either way, and the start
        // writes its row again.
        for (const std::function<void()>& committed : afterCommit)
            committed();
    }
    // Whether the last commitQueued committed all it had (a failure is logged).
    bool committed() const { return m_committed; }
    // Whether every commitQueued since opened did.
    bool committedAll() const { return m_committedAll; }
    void opened() { m_committedAll = true; }
    bool queuesInput(const QString& key) const { return m_queuedInput.contains(key); }

    static QString inputKey(const QString& messageId, int secrecy)
    {
        // Secrecy 2 and id "abc" give "2/abc". queueReceivedInputMessage and
        // haveInputMessageReceived build the key the same way, so they match.
        return QStringLiteral("%1/%2").arg(secrecy).arg(messageId);
    }

private:
    Q_DISABLE_COPY(_CTransportJournalsWorker)

    CThreadStop& m_stop;
    QTimer m_timer { this }; // a child: it moves into the journal thread with the worker
    QList<std::function<bool()>> m_queued;
    QList<std::function<void()>> m_afterCommit;
    QSet<QString> m_queuedInput;
    // Both start true, so a state with nothing committed yet counts as success.
    bool m_committed = true;
    bool m_committedAll = true;
};

CTransportJournals::CTransportJournals()
    : m_worker(std::make_unique<_CTransportJournalsWorker>(m_stop))
{
    m_thread.setObjectName(QStringLiteral("journals"));
    // The queued lines are committed in the thread itself, as its last work.
    _CTransportJournalsWorker* worker = m_worker.get();
    // With a direct connection the lambda runs in the thread that emits finished, which is
    // m_thread itself. A queued connection would need the worker's event loop, which has ended by
    // then.
    QObject::connect(&m_thread, &QThread::finished, worker, [worker] { worker->commitQueued(); }, Qt::DirectConnection);
}

CTransportJournals::~CTransportJournals()
{
    // When stop times out, the destructor still waits without limit, so the thread has ended
    // before m_worker and m_thread are destroyed.
    if (!stop())
        m_thread.wait();
    Global::releaseDebugThread(&m_thread);
}

void CTransportJournals::requestStop()
{
    m_stop.request();
}

bool CTransportJournals::stop()
{
    // After the lines queued so far, which are committed at the thread's end.
    if (m_thread.isRunning())
        QMetaObject::invokeMethod(m_worker.get(), [this] { m_thread.quit(); }, Qt::QueuedConnection);
    else
        m_thread.quit();
    // If the wait succeeds, the thread has ended, and its final commit has run in it.
    if (m_thread.wait(StopWait))
        return true;
    Global::debug(Source, QStringLiteral("Поток журналов не завершился за %1 мс").arg(StopWait));
    return false;
}

CTransportJournals* CTransportJournals::instance()
{
    QMutexLocker lock(&g_instanceMutex);
    // Created on the first call. A later call after deleteInstance builds a fresh instance.
    if (!g_instance)
        g_instance = new CTransportJournals;
    return g_instance;
}

void CTransportJournals::deleteInstance()
{
    CTransportJournals* instance = nullptr;
    {
        QMutexLocker lock(&g_instanceMutex);
        // The pointer is taken out under the mutex, but the delete runs outside it, so the
        // destructor's wait for the thread does not hold up instance().
        std::swap(instance, g_instance);
    }
    delete instance;
}

// Runs the operation in the journal thread and waits for it, after the queued lines,
// which are committed first (unless afterQueued is false, for a look-up that sees them
// itself): what a call reads or writes comes after them. A call that
// cannot be carried there would block for ever (thread not running) or wait for itself,
// so it is refused; a call that was carried but never ran counts as failed too.
template <typename Operation>
bool CTransportJournals::call(const char* name, Operation operation, bool afterQueued)
{
    if (!m_thread.isRunning()) {
        Global::debug(Source, QStringLiteral("Поток журналов не запущен, вызов %1 не выполнен").arg(QLatin1String(name)));
        return false;
    }
    // A blocking queued call into the calling thread itself would wait for its own event loop for
    // ever.
    if (QThread::currentThread() == &m_thread) {
        Global::debug(Source, QStringLiteral("Вызов %1 из самого потока журналов не выполнен").arg(QLatin1String(name)));
        return false;
    }
    bool ran = false;
    bool result = false;
    CStageTimes::Scope wait(CStageTimes::Journal);
    // What the journal thread logs of the work goes where the caller's lines go.
    const int level = Global::threadLogLevel();
    // invoked is false when the call could not be posted. ran stays false when the posted lambda
    // was dropped without running, for example because the thread ended first.
    const bool invoked = QMetaObject::invokeMethod(
        m_worker.get(),
        [&] {
            // Committing first makes the operation see, and come after, every row queued before
            // it.
            if (afterQueued)
                m_worker->commitQueued();
            const CLogLevelScope scope(level);
            const CThreadStop::Binding binding(m_stop);
            ran = true;
            return operation();
        },
        Qt::BlockingQueuedConnection, &result);
    if (!invoked || !ran) {
        Global::debug(Source, QStringLiteral("Не удалось выполнить вызов %1 в потоке журналов").arg(QLatin1String(name)));
        return false;
    }
    return result;
}

bool CTransportJournals::open()
{
    ORMIX_TRACE;
    // The worker is moved only on the first open; after stop and a new open it already lives in
    // m_thread.
    if (m_worker->thread() != &m_thread)
        m_worker->moveToThread(&m_thread);
    // The stop flag is reset so that a stop requested during the previous run does not cut calls
    // in this one.
    m_stop.reset();
    m_thread.start();
    return call("open", [this] {
        // opened runs in the journal thread before any batch of this run, so committedAll counts
        // from here.
        m_worker->opened();
        return CJournalsManager::instance()->open();
    });
}

bool CTransportJournals::addInputMessage(const COrmixMessage& message, const QDateTime& receivedTime)
{
    // Capturing by reference is enough here: call blocks until the lambda has run or has been
    // dropped.
    return call("addInputMessage", [&] { return CJournalsManager::instance()->addInputMessage(message, receivedTime); });
}

bool CTransportJournals::addReceivedInputMessage(const COrmixMessage& message, const QDateTime& receivedTime)
{
    return call("addReceivedInputMessage",
                [&] { return CJournalsManager::instance()->addReceivedInputMessage(message, receivedTime); });
}

bool CTransportJournals::addTransitMessage(const COrmixMessage& message, const QDateTime& receivedTime,
                                           const QString& receivedFrom, const QStringList& transitFilteredReceivers)
{
    return call("addTransitMessage", [&] {
        return CJournalsManager::instance()->addTransitMessage(message, receivedTime, receivedFrom,
                                                               transitFilteredReceivers);
    });
}

bool CTransportJournals::addInputMessageStatus(const QList<const CMessage*>& messages, const QDateTime& dateTime,
                                               CMessageStatusModel::Status status, const QString& details)
{
    return call("addInputMessageStatus", [&] {
        return CJournalsManager::instance()->addInputMessageStatus(messages, dateTime, status, details);
    });
}

bool CTransportJournals::addOutputMessageStatus(const QList<const CMessage*>& messages, const QDateTime& dateTime,
                                                CMessageStatusModel::Status status, const QString& details)
{
    return call("addOutputMessageStatus", [&] {
        return CJournalsManager::instance()->addOutputMessageStatus(messages, dateTime, status, details);
    });
}

bool CTransportJournals::addOutputMessageStatus(const QString& messageId, int secrecy,
                                                const QString& receiverFilteredName, const QDateTime& dateTime,
                                                CMessageStatusModel::Status status, const QString& details)
{
    return call("addOutputMessageStatus", [&] {
        return CJournalsManager::instance()->addOutputMessageStatus(messageId, secrecy, receiverFilteredName, dateTime,
                                                                    status, details);
    });
}

bool CTransportJournals::addTransitMessageStatus(const QString& messageId, int secrecy,
                                                 const QString& receiverFilteredName, const QDateTime& dateTime,
                                                 CMessageStatusModel::Status status, const QString& details)
{
    return call("addTransitMessageStatus", [&] {
        return CJournalsManager::instance()->addTransitMessageStatus(messageId, secrecy, receiverFilteredName,
                                                                     dateTime, status, details);
    });
}

void CTransportJournals::queue(const char* name, std::function<bool()> operation, std::function<void()> committed,
                               const QString& inputKey)
{
    if (!m_thread.isRunning()) {
        Global::debug(Source, QStringLiteral("Поток журналов не запущен, вызов %1 не выполнен").arg(QLatin1String(name)));
        // committed runs at once in the caller's thread, so whatever waits for the row is not left
        // waiting for a commit that will not come.
        if (committed)
            committed();
        return;
    }
    const int level = Global::threadLogLevel();
    _CTransportJournalsWorker* worker = m_worker.get();
    // The caller's log level is captured now and applied around the operation when it later runs
    // in the journal thread.
    auto logged = [level, operation = std::move(operation)] {
        const CLogLevelScope scope(level);
        return operation();
    };
    QMetaObject::invokeMethod(
        worker, [=] { worker->queue(logged, committed, inputKey); }, Qt::QueuedConnection);
}

void CTransportJournals::queueOutputMessageStatus(const QString& messageId, int secrecy,
                                                  const QString& receiverFilteredName, const QDateTime& dateTime,
                                                  CMessageStatusModel::Status status, const QString& details)
{
    // Unlike the waiting forms, this captures by copy, since the row is written after the caller
    // has returned.
    queue("queueOutputMessageStatus", [=] {
        return CJournalsManager::instance()->addOutputMessageStatus(messageId, secrecy, receiverFilteredName, dateTime, status,
                                                             details);
    }, nullptr, QString());
}

void CTransportJournals::queueReceivedInputMessage(const COrmixMessage& message, const QDateTime& receivedTime,
                                                   std::function<void()> committed, std::function<void()> lasting)
{
    queue("queueReceivedInputMessage",
          [=] {
              // lasting runs before the row is written, in the same batch, so what must be durable
              // first is made so before the row can be committed.
              if (lasting)
                  lasting();
              return CJournalsManager::instance()->addReceivedInputMessage(message, receivedTime);
          },
          std::move(committed),
          _CTransportJournalsWorker::inputKey(message.messageId, message.secrecy));
}

bool CTransportJournals::committedAll() const
{
    // While the thread runs, the result is false: its final commit at the thread's end is still to
    // come.
    return !m_thread.isRunning() && m_worker->committedAll();
}

bool CTransportJournals::commitQueued()
{
    // call commits the queue first, because afterQueued defaults to true; the lambda then only
    // reports that commit's outcome.
    return call("commitQueued", [this] { return m_worker->committed(); });
}

bool CTransportJournals::restoreOutputMessageStatus(const QString& messageId, int secrecy,
                                                    const QString& receiverFilteredName, const QDateTime& dateTime,
                                                    CMessageStatusModel::Status status, const QString& details)
{
    return call("restoreOutputMessageStatus", [&] {
        return CJournalsManager::instance()->restoreOutputMessageStatus(messageId, secrecy, receiverFilteredName,
                                                                        dateTime, status, details);
    });
}

// The queued rows are not waited for: their ids answer by themselves.
bool CTransportJournals::haveInputMessageReceived(const QString& messageId, int secrecy, bool* ok)
{
    bool answered = false;
    const bool received = call(
        "haveInputMessageReceived",
        [&] {
            // afterQueued is false here, so the queue is not committed first. A key still queued
            // counts as received: queueReceivedInputMessage("x", 1) followed by
            // haveInputMessageReceived("x", 1) before the timer fires gives true with *ok true.
            if (m_worker->queuesInput(_CTransportJournalsWorker::inputKey(messageId, secrecy))) {
                answered = true;
                return true;
            }
            return CJournalsManager::instance()->haveInputMessageReceived(messageId, secrecy, &answered);
        },
        false);
    if (ok)
        *ok = answered;
    // A true result needs both the call's success and an answer, so a failed lookup never reads as
    // received.
    return received && answered;
}

QStringList CTransportJournals::journaledTransitReceivers(const QString& messageId, int secrecy, bool* ok)
{
    bool answered = false;
    QStringList receivers;
    call("journaledTransitReceivers", [&] {
        receivers = CJournalsManager::instance()->journaledTransitReceivers(messageId, secrecy, &answered);
        // The lambda returns answered, so call reports whether the lookup worked. The list itself
        // travels through receivers and is dropped when there was no answer.
        return answered;
    });
    if (ok)
        *ok = answered;
    return answered ? receivers : QStringList();
}

bool CTransportJournals::haveJournaledMessage(const QString& messageId, int secrecy, bool* ok)
{
    bool answered = false;
    const bool journaled = call("haveJournaledMessage", [&] {
        return CJournalsManager::instance()->haveJournaledMessage(messageId, secrecy, &answered);
    });
    if (ok)
        *ok = answered;
    // As with haveInputMessageReceived, false without an answer must not be taken for "not
    // journaled".
    return journaled && answered;
}

#include "ctransportjournals.moc"
