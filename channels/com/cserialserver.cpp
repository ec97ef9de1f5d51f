/*
 * Runs the lifecycle shared by the serial channel servers. start() logs, marks the channel working
 * and has the subclass load its settings. It then builds one line thread per active port, in
 * settings order, giving each thread its 1-based place as its connection id. The thread list is
 * swapped in and out under m_threadsMutex, so a stop takes the whole list at once and anyThread()
 * can test states from the host's thread. stop() from the server's own thread stops at once
 * through stopInOwnThread(); from any other thread it queues internalStopSlot, which emits
 * finished() after the threads end. Hang-up and keep-alive find a thread by connection id or
 * abonent name.
 */
#include "cserialserver.h"

#include "_cfunctiondebug.h"
#include "cabstractchannelsstate.h"
#include "cabstractworkingprotocol.h"
#include "cserialportthread.h"
#include "csettingsfile.h"
#include "globaldebug.h"
#include "globalfiledescriptors.h"
#include "globalfiles.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace {


} // namespace

CSerialServer::CSerialServer(int channelType, const QString& source, const QString& workSource)
    : CChannelServer(channelType)
    , m_source(source)
    , m_workSource(workSource)
{
    // Queued signals that carry QSerialPort::SerialPortError need the type registered with Qt's
    // meta-type system, and it is done here before any line thread exists.
    qRegisterMetaType<QSerialPort::SerialPortError>("SerialPortError");
}

CSerialServer::~CSerialServer()
{
    // Takes whatever list is left under the lock and stops it; after a finished stop the list is
    // already empty and nothing is stopped twice.
    stopThreads(takeThreads());
}

bool CSerialServer::canCheckOnline() const
{
    // Serial lines offer no online check.
    return false;
}

void CSerialServer::setState(const QString& text) const
{
    channelsState()->setChannelState(channelStateId(), text);
}

void CSerialServer::workLog(const QString& text) const
{
    workingProtocol()->write(CAbstractWorkingProtocol::Plain, m_workSource, text);
}

void CSerialServer::log(const QString& text, int category) const
{
    Global::debug(m_source, text, category);
}

void CSerialServer::start()
{
    ORMIX_TRACE;
    workLog(QStringLiteral("Запуск"));
    setState(QStringLiteral("Работает"));
    // Settings must be loaded before internalStart(), which reads the just-loaded list through
    // ports().
    loadSettings();
    internalStart();
}

void CSerialServer::stop()
{
    ORMIX_TRACE;
    workLog(QStringLiteral("Остановка"));
    // In the server's own thread (a rebuild from settingsWasChanged) the stop runs synchronously,
    // so a restart can follow at once; from any other thread it is queued into the server's
    // thread.
    if (QThread::currentThread() == thread()) {
        stopInOwnThread();
        return;
    }
    QMetaObject::invokeMethod(this, &CSerialServer::internalStopSlot, Qt::QueuedConnection);
}

void CSerialServer::stopInOwnThread()
{
    internalStop();
}

void CSerialServer::internalStopSlot()
{
    ORMIX_TRACE;
    setState(QStringLiteral("Выключение"));
    internalStop();
    // The final state text and finished() wait for the callback given to whenThreadsEnded, not for
    // the stop request alone.
    whenThreadsEnded([this] {
        setState(QStringLiteral("Выключен"));
        emit finished();
    });
}

void CSerialServer::readSettingsFile(const QString& path, const std::function<QString(const QByteArray&)>& parse) const
{
    QByteArray bytes;
    QString refusal;
    // A missing file is not logged, because errno is checked for ENOENT; the caller then keeps
    // whatever it set before reading (CDedicatedServer clears its ports first).
    if (!Global::readOwnFile(path, CSettingsFile::MaxSize, &bytes, &refusal)) {
        if (errno != ENOENT)
            log(QStringLiteral("Не удалось открыть файл настроек COM канала для чтения %1. %2").arg(path, refusal));
        return;
    }
    // parse returns an empty text on success; any other text is only logged, and nothing parse
    // already stored is rolled back here.
    const QString error = parse(bytes);
    if (!error.isEmpty())
        log(QStringLiteral("Ошибка чтения настроек COM канала. %1").arg(error));
}

void CSerialServer::unescapeInitStrings(QList<ComPortSettings>& ports)
{
    for (ComPortSettings& port : ports) {
        // Turns the two-character escapes typed in settings into control characters: ATZ followed
        // by a backslash and r becomes ATZ plus a carriage return.
        port.initString.replace(QLatin1String("\\r"), QLatin1String("\r"));
        port.initString.replace(QLatin1String("\\n"), QLatin1String("\n"));
        port.initString.replace(QLatin1String("\\t"), QLatin1String("\t"));
    }
}

void CSerialServer::internalStart()
{
    ORMIX_TRACE;
    QList<CSerialPortThread*> threads;
    // Inactive ports get neither a thread nor an id, so ids count active ports only: with A
    // active, B inactive and C active, A gets 1 and C gets 2.
    for (const ComPortSettings& port : ports()) {
        if (!port.active)
            continue;
        CSerialPortThread* thread = createThread(port);
        threads.append(thread);
        thread->setConnectionId(threads.size());
    }
    {
        // The list is published whole under the lock before any thread runs, so anyThread() never
        // sees a half-built list.
        QMutexLocker lock(&m_threadsMutex);
        m_threads = threads;
    }
    for (CSerialPortThread* thread : qAsConst(threads))
        thread->start();
}

void CSerialServer::internalStop()
{
    ORMIX_TRACE;
    stopThreads(takeThreads());
}

QList<CSerialPortThread*> CSerialServer::takeThreads()
{
    QMutexLocker lock(&m_threadsMutex);
    // Leaves m_threads empty and returns the old list, so two stops racing each other never stop
    // the same threads twice.
    return std::exchange(m_threads, {});
}

void CSerialServer::stopThreads(const QList<CSerialPortThread*>& threads)
{
    // Every thread is asked to stop first so they wind down together, and only then does
    // endThreads wait for them.
    for (CSerialPortThread* thread : threads)
        thread->stop();
    if (!endThreads({ threads.cbegin(), threads.cend() }))
        log(QStringLiteral("Некоторые потоки не остановились во время и будет убиты"));
}

bool CSerialServer::anyThread(const std::function<bool(int state)>& test) const
{
    QMutexLocker lock(&m_threadsMutex);
    // The test runs over each thread's state() with the lock held; the dedicated server, for
    // example, passes a test for states from WaitCarrier up.
    return std::any_of(m_threads.cbegin(), m_threads.cend(), [&test](CSerialPortThread* thread) { return test(thread->state()); });
}

void CSerialServer::disconnectFromAbonent(const QString& abonentName, int connectionId)
{
    ORMIX_TRACE;
    const QString filtered = Global::filteredName(abonentName);
    for (CSerialPortThread* thread : qAsConst(m_threads)) {
        // With id -1 both names go through Global::filteredName and an empty filtered name matches
        // nothing; with any other id only the id counts.
        const bool match = connectionId == -1 ? !filtered.isEmpty() && Global::filteredName(thread->remoteAbonentName()) == filtered
                                              : thread->connectionId() == connectionId;
        if (match) {
            thread->disconnectFromAbonent();
            // Only the first matching thread is hung up.
            return;
        }
    }
    // Reached when no thread matched, for example an id above the number of active ports.
    log(QStringLiteral("Не удалось найти соединение чтобы разорвать соединение с абонентом '%1', connectionId %2")
            .arg(abonentName)
            .arg(connectionId),
        Global::TransportConnectsCategory);
}

void CSerialServer::keepAliveConnection(int connectionId)
{
    ORMIX_TRACE;
    for (CSerialPortThread* thread : qAsConst(m_threads)) {
        if (thread->connectionId() == connectionId) {
            // Only the first thread with this id is kept alive.
            thread->keepAlive();
            return;
        }
    }
    log(QStringLiteral("Не удалось найти соединение чтобы удержать connectionId %2").arg(connectionId),
        Global::TransportConnectsCategory);
}
