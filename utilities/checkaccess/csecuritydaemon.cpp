/*
 * Connects this program to the security daemon over TCP on localhost and sends it file writes and
 * removals. A worker thread connects on the configured port, turns away a listener held by another
 * account, and runs the client protocol in its own event loop until the protocol finishes. The
 * GUI-side singleton starts that thread on demand and sends one request at a time under its mutex.
 * It waits for each reply with waitFor, which polls in a local loop that skips user input. Every
 * failure is logged and shown in a message box, and the request methods return true for failure.
 */
#include "csecuritydaemon.h"

#include "cipcdaemonidentity.h"
#include "csecuritydaemonipcclientprotocol.h"
#include "global.h"
#include "messageboxes.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <atomic>

namespace {

const char daemonSource[] = "CSecurityDaemon";
// Milliseconds between two checks of a condition in waitFor.
const int pollInterval = 10;
// How much longer the destructor waits for a worker that did not stop in time.
const int lastStopWait = 5000;

CSecurityDaemon* daemonInstance = nullptr;

int setting(const char* key, int defaultValue, int min, int max)
{
    return CSettings().intValue(QString::fromLatin1(key), defaultValue, min, max);
}

} // namespace

// Holds the connection to the daemon: each run connects, runs the protocol until the
// connection ends and returns; the protocol is made on the first run and kept.
class _CSecurityDaemonIpcWorker : public QThread
{
public:
    explicit _CSecurityDaemonIpcWorker(int connectTimeout)
        : m_connectTimeout(connectTimeout)
    {
    }

    // The worker owns the protocol and deletes it along with itself.
    ~_CSecurityDaemonIpcWorker() override { delete m_protocol.load(); }

    // Read by the GUI thread only to poll for readiness and to queue requests.
    CSecurityDaemonIpcClientProtocol* protocol() const { return m_protocol; }
    int connectTimeout() const { return m_connectTimeout; }

protected:
    void run() override
    {
        // Each run makes a new socket. When the connection or the listener check fails, run
        // returns with no protocol running, and start() waits until its timeout.
        auto* socket = new QTcpSocket;
        const int port = setting("Ports/securityDaemonIpc", 18010, 1025, 65535);
        socket->connectToHost(QHostAddress(QHostAddress::LocalHost), quint16(port));
        if (!socket->waitForConnected(m_connectTimeout)) {
            delete socket;
            return;
        }
        // The daemon runs as root: a port held by another account gets nothing.
        const QString foreign = CIpcDaemonIdentity::foreignListener(socket->socketDescriptor());
        // A non-empty text describes the other owner; it is logged and the socket is dropped.
        if (!foreign.isEmpty()) {
            Global::debug(daemonSource, QStringLiteral("Служба безопасности на порту %1 не принята: %2").arg(port).arg(foreign));
            delete socket;
            return;
        }
        // The protocol is made once and kept for later runs. Its finished signal quits this
        // thread's loop directly, which ends exec() below.
        if (!m_protocol) {
            auto* protocol = new CSecurityDaemonIpcClientProtocol;
            connect(protocol, &CIpcProtocol::finished, this, &QThread::quit, Qt::DirectConnection);
            m_protocol = protocol;
        }
        // The socket is handed over before start, and exec() then carries the protocol's work
        // until it finishes.
        m_protocol.load()->setSocket(socket);
        m_protocol.load()->start();
        exec();
        // The socket belongs to this thread: it goes before the thread ends.
        m_protocol.load()->setSocket(nullptr);
    }

private:
    // Atomic because the GUI thread reads it while this thread may store it.
    std::atomic<CSecurityDaemonIpcClientProtocol*> m_protocol { nullptr };
    const int m_connectTimeout;
};

// Texts of one request: %1 in the failure texts takes the path and %2 the daemon's error text.
struct CSecurityDaemon::_CRequestTexts
{
    QString path;
    QString source;
    QString failureLog;
    QString failureBox;
    QString timeoutLog;
    QString timeoutBox;
};

CSecurityDaemon* CSecurityDaemon::instance()
{
    if (!daemonInstance)
        daemonInstance = new CSecurityDaemon;
    return daemonInstance;
}

void CSecurityDaemon::deleteInstance()
{
    delete daemonInstance;
    daemonInstance = nullptr;
}

CSecurityDaemon::CSecurityDaemon()
    : m_worker(std::make_unique<_CSecurityDaemonIpcWorker>(
        setting("Details/securityDaemonClientProtocolConnectTimeout", 2000, 100, 5000)))
    , m_threadStartTimeout(setting("Details/securityDaemonClientThreadStartTimeout", 1000, 100, 5000))
    , m_threadStopTimeout(setting("Details/securityDaemonClientThreadStopTimeout", 1000, 100, 5000))
    , m_responseTimeout(setting("Details/securityDaemonClientProtocolResponseTimeout", 5000, 100, 60000))
{
}

CSecurityDaemon::~CSecurityDaemon()
{
    // A protocol that exists is stopped, so its finished signal ends the loop; without one, the
    // thread is asked to quit.
    if (m_worker->isRunning()) {
        if (CSecurityDaemonIpcClientProtocol* protocol = m_worker->protocol())
            protocol->stop();
        else
            m_worker->quit();
    }
    // The first wait lasts the configured stop timeout.
    if (m_worker->wait(ulong(m_threadStopTimeout)))
        return;
    // No thread is ever killed: it is given more time, and left alone if it still runs.
    Global::debug(daemonSource, QStringLiteral("Поток протокола не остановился во время. Ожидание продолжается."));
    // After a further 5000 ms, a worker still running is released, so the unique_ptr does not
    // destroy a running thread object; the object stays allocated.
    if (!m_worker->wait(lastStopWait))
        (void)m_worker.release();
}

// Always returns true, so callers can return its result as their failure.
bool CSecurityDaemon::fail(const QString& source, const QString& logText, const QString& boxText) const
{
    Global::debug(source, logText);
    showCritical(messageParent, QStringLiteral("Ошибка"), boxText, QMessageBox::Ok, QMessageBox::NoButton);
    return true;
}

bool CSecurityDaemon::start()
{
    // One timer covers both waits, so the connect wait counts from this call. If the thread took
    // 300 ms to start, a 2000 ms connect timeout leaves 1700 ms.
    QElapsedTimer elapsed;
    elapsed.start();
    // A worker whose run ended, as after a lost connection, is started again and connects anew.
    if (!m_worker->isRunning()) {
        m_worker->start(QThread::InheritPriority);
        if (!waitFor([this] { return m_worker->isRunning(); }, elapsed, m_threadStartTimeout))
            return fail(daemonSource, QStringLiteral("Не удалось дождаться запуска потока протокола"),
                        QStringLiteral("Ошибка соединения с демоном безопасности: Не удалось дождаться "
                                       "запуска потока протокола"));
    }
    const auto protocolRuns = [this] {
        CSecurityDaemonIpcClientProtocol* protocol = m_worker->protocol();
        return protocol && protocol->isRunning();
    };
    // A protocol that already runs passes the first check without entering a loop.
    if (waitFor(protocolRuns, elapsed, m_worker->connectTimeout()))
        return false;
    // The connection was not made: say which program must run, and where.
    const int port = setting("Ports/securityDaemonIpc", 18010, 1025, 65535);
    return fail(daemonSource,
                QStringLiteral("Не удалось дождаться запуска протокола: ormixGuard не отвечает на порту %1").arg(port),
                QStringLiteral("Ошибка соединения с демоном безопасности: Не удалось дождаться запуска протокола.\n\n"
                               "Демон безопасности ormixGuard не отвечает на порту %1 (127.0.0.1). Запустите его от "
                               "имени root: systemctl start ormixGuard или bin/ormixGuard dev в каталоге установки.")
                    .arg(port));
}

bool CSecurityDaemon::writeFile(const QString& path, const QByteArray& data)
{
    QMutexLocker lock(&m_mutex);
    if (start())
        return true;
    // The protocol exists here, because start() returns false only once it runs. Old results are
    // cleared so that the reply read below belongs to this request.
    m_worker->protocol()->clearResults();
    m_worker->protocol()->writeFile(path, data);
    return awaitResult({ path, daemonSource, QStringLiteral("Не удалось записать файл %1. %2."),
                         QStringLiteral("Сервис безопасности сообщает об ошибке записи файла %1. %2."),
                         QStringLiteral("Не удалось дождаться ответа от демона \"безопасности\" в writeFile"),
                         QStringLiteral("Не удалось дождаться ответа от демона безопасности при записи файла") });
}

bool CSecurityDaemon::removeFile(const QString& path)
{
    QMutexLocker lock(&m_mutex);
    if (start())
        return true;
    m_worker->protocol()->clearResults();
    m_worker->protocol()->removeFile(path);
    return awaitResult({ path, QStringLiteral("CSecurityDaemonIpc"), QStringLiteral("Не удалось удалить файл %1. %2."),
                         QStringLiteral("Сервис безопасности сообщает об ошибке удаления файла %1\n\n%2"),
                         QStringLiteral("Не удалось дождаться ответа от демона \"безопасности\" в removeFile"),
                         QStringLiteral("Не удалось дождаться ответа от демона безопасности при удалении файла") });
}

bool CSecurityDaemon::awaitResult(const _CRequestTexts& texts)
{
    CSecurityDaemonIpcClientProtocol* protocol = m_worker->protocol();
    QElapsedTimer elapsed;
    elapsed.start();
    QString text;
    // The reply timeout counts from here, not from the call to writeFile or removeFile.
    if (!waitFor([&] { return protocol->readResult(&text); }, elapsed, m_responseTimeout)) {
        protocol->abandonResult();
        return fail(texts.source, texts.timeoutLog, texts.timeoutBox);
    }
    // An empty text means success; any other text is the daemon's error.
    if (text.isEmpty())
        return false;
    return fail(texts.source, texts.failureLog.arg(texts.path, text), texts.failureBox.arg(texts.path, text));
}

// Returns true as soon as ready() holds, and false once the caller's elapsed timer passes timeout.
// ready is checked before the time, so a condition met late still counts.
bool CSecurityDaemon::waitFor(const std::function<bool()>& ready, const QElapsedTimer& elapsed, int timeout)
{
    enum { Waiting, Ready, TimedOut } state = Waiting;
    const auto step = [&] {
        if (ready())
            state = Ready;
        else if (elapsed.elapsed() > timeout)
            state = TimedOut;
    };
    // Checked once first, so a ready condition costs no event loop.
    step();
    if (state == Waiting) {
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            step();
            if (state != Waiting)
                loop.quit();
        });
        poll.start(pollInterval);
        // User input is held back during the wait, while timers and other events are still
        // processed.
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    // The loop ends early only when the application is leaving: the wait goes on without it.
    while (state == Waiting) {
        QThread::msleep(pollInterval);
        step();
    }
    return state == Ready;
}
