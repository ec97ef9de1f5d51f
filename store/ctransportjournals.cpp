#include "ctransportjournals.h"

#include "_cfunctiondebug.h"
#include "cjournalsmanager.h"
#include "cloglevelscope.h"
#include "cstagetimes.h"
#include "globaldebug.h"

#include <QMutex>
#include <QObject>

// The journal thread's object: every journal call runs in its context.
class _CTransportJournalsWorker : public QObject
{
    Q_OBJECT

public:
    _CTransportJournalsWorker() = default;

private:
    Q_DISABLE_COPY(_CTransportJournalsWorker)
};

namespace {

const QString Source = QStringLiteral("CTransportJournals");
const unsigned long StopWait = 500;

QMutex g_instanceMutex;
CTransportJournals* g_instance = nullptr;

} // namespace

CTransportJournals::CTransportJournals()
    : m_worker(std::make_unique<_CTransportJournalsWorker>())
{
    m_thread.setObjectName(QStringLiteral("journals"));
}

CTransportJournals::~CTransportJournals()
{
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
    m_thread.quit();
    if (m_thread.wait(StopWait))
        return true;
    Global::debug(Source, QStringLiteral("Поток журналов не завершился за %1 мс").arg(StopWait));
    return false;
}

CTransportJournals* CTransportJournals::instance()
{
    QMutexLocker lock(&g_instanceMutex);
    if (!g_instance)
        g_instance = new CTransportJournals;
    return g_instance;
}

void CTransportJournals::deleteInstance()
{
    CTransportJournals* instance = nullptr;
    {
        QMutexLocker lock(&g_instanceMutex);
        std::swap(instance, g_instance);
    }
    delete instance;
}

// Runs the operation in the journal thread and waits for it. A call that cannot be
// carried there would block for ever (thread not running) or wait for itself, so it is
// refused; a call that was carried but never ran counts as failed too.
template <typename Operation>
bool CTransportJournals::call(const char* name, Operation operation)
{
    if (!m_thread.isRunning()) {
        Global::debug(Source, QStringLiteral("Поток журналов не запущен, вызов %1 не выполнен").arg(QLatin1String(name)));
        return false;
    }
    if (QThread::currentThread() == &m_thread) {
        Global::debug(Source, QStringLiteral("Вызов %1 из самого потока журналов не выполнен").arg(QLatin1String(name)));
        return false;
    }
    bool ran = false;
    bool result = false;
    CStageTimes::Scope wait(CStageTimes::Journal);
    // What the journal thread logs of the work goes where the caller's lines go.
    const int level = Global::threadLogLevel();
    const bool invoked = QMetaObject::invokeMethod(
        m_worker.get(),
        [&] {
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
    if (m_worker->thread() != &m_thread)
        m_worker->moveToThread(&m_thread);
    m_stop.reset();
    m_thread.start();
    return call("open", [] { return CJournalsManager::instance()->open(); });
}

bool CTransportJournals::addInputMessage(const COrmixMessage& message, const QDateTime& receivedTime)
{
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

bool CTransportJournals::haveInputMessageReceived(const QString& messageId, int secrecy, bool* ok)
{
    bool answered = false;
    const bool received = call("haveInputMessageReceived", [&] {
        return CJournalsManager::instance()->haveInputMessageReceived(messageId, secrecy, &answered);
    });
    if (ok)
        *ok = answered;
    return received && answered;
}

QStringList CTransportJournals::journaledTransitReceivers(const QString& messageId, int secrecy, bool* ok)
{
    bool answered = false;
    QStringList receivers;
    call("journaledTransitReceivers", [&] {
        receivers = CJournalsManager::instance()->journaledTransitReceivers(messageId, secrecy, &answered);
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
    return journaled && answered;
}

#include "ctransportjournals.moc"
