#include "cipcprotocolserver.h"

#include "cacceptguard.h"
#include "cipcdaemonidentity.h"
#include "cipckey.h"
#include "cipcprotocol.h"
#include "cipcprotocolfactory.h"
#include "csettings.h"
#include "cthreadstop.h"
#include "globaldebug.h"
#include "globallevels.h"
#include "peeridentity.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMutex>
#include <QTcpSocket>
#include <QThread>
#include <QVector>

#include <unistd.h>

namespace {

const QString Source = QStringLiteral("CIpcProtocolServer");

void log(const QString& text)
{
    Global::debug(Source, text, 0);
}

// Each configured level's accounts, and root, have a share of the connections of their
// own: the highest level the account may write, root's after every level; -1, no share,
// for an account of no configured level (the handshake refuses it).
const int RootShare = Global::SecrecyLevelCount;

int shareOf(uint userId, int levelCount)
{
    if (userId == 0)
        return RootShare;
    const int level = Global::highestLevel(Global::writableLevels(userId, Platform::userGroupIds(userId)));
    return level < levelCount ? level : -1;
}

QString shareName(int share)
{
    if (share == RootShare)
        return QStringLiteral("root");
    return share < 0 ? QStringLiteral("без уровня секретности") : QStringLiteral("уровня секретности %1").arg(share);
}

// Every share is kept an equal part of half the total; the other half goes to whoever
// comes. One more is taken only while what stays free covers what the other shares have
// not used of their parts.
bool withinShare(const QVector<int>& busyShares, int share, int total, int levelCount)
{
    QVector<int> shares;
    for (int level = 0; level < levelCount; ++level)
        shares.append(level);
    shares.append(RootShare);
    const int reserve = total / (2 * shares.size());
    int othersUnused = 0;
    for (int other : shares) {
        if (other != share)
            othersUnused += qMax(0, reserve - int(busyShares.count(other)));
    }
    return total - busyShares.size() - othersUnused >= 1;
}

} // namespace

// The thread of one connection. The server reuses it for later connections once its
// thread has ended. Everything another thread touches is guarded by m_mutex, which
// is also held while the protocol is handed in and out, so that the server never
// reaches a protocol being deleted.
class _CIpcProtocolServerWorker : public QThread
{
    Q_OBJECT

public:
    _CIpcProtocolServerWorker();
    ~_CIpcProtocolServerWorker() override;

    // In the server's thread, before the thread is started.
    void serve(const std::shared_ptr<CIpcProtocolFactory>& factory, qintptr descriptor, uint userId, int share);
    // From serve() until the thread has finished; with the peer's account and share.
    bool isBusy(uint* userId, int* share) const;

    bool serves(const QString& address, int port) const;
    // The connection for the log: its peer and account.
    QString description() const;
    // Requests the connection's stop: the protocol's and the thread's.
    void requestStop();
    // Aborts the socket in the connection's thread, so that its event loop returns
    // as soon as the protocol gives it control.
    void abortConnection();
    // For a server going away: a worker still busy deletes itself when its thread
    // ends, and true tells the server to let go of it.
    bool orphan();

signals:
    void connected(const QString& address, int port);
    void disconnected(const QString& address, int port);

protected:
    void run() override;

private:
    Q_DISABLE_COPY(_CIpcProtocolServerWorker)

    void runProtocol(std::unique_ptr<QTcpSocket> socket, const CIpcProtocolFactory& factory, uint userId);
    void threadFinished();

    mutable QMutex m_mutex;
    std::shared_ptr<CIpcProtocolFactory> m_factory;
    qintptr m_descriptor = -1;
    uint m_userId = 0;
    int m_share = -1;
    QString m_address;
    int m_port = 0;
    CIpcProtocol* m_protocol = nullptr; // owned by run()
    QTcpSocket* m_socket = nullptr;     // owned by m_protocol
    CThreadStop m_stop;                 // reset by serve(), while the thread is not running
    bool m_stopRequested = false;
    bool m_busy = false; // from serve() until the thread has finished
    bool m_orphaned = false;
};

_CIpcProtocolServerWorker::_CIpcProtocolServerWorker()
{
    connect(this, &QThread::finished, this, &_CIpcProtocolServerWorker::threadFinished, Qt::DirectConnection);
}

_CIpcProtocolServerWorker::~_CIpcProtocolServerWorker()
{
    Global::releaseDebugThread(this);
}

void _CIpcProtocolServerWorker::serve(const std::shared_ptr<CIpcProtocolFactory>& factory, qintptr descriptor, uint userId,
                                      int share)
{
    QMutexLocker lock(&m_mutex);
    m_factory = factory;
    m_descriptor = descriptor;
    m_userId = userId;
    m_share = share;
    m_address.clear();
    m_port = 0;
    m_stopRequested = false;
    m_busy = true;
    m_stop.reset();
}

bool _CIpcProtocolServerWorker::isBusy(uint* userId, int* share) const
{
    QMutexLocker lock(&m_mutex);
    *userId = m_userId;
    *share = m_share;
    return m_busy;
}

bool _CIpcProtocolServerWorker::serves(const QString& address, int port) const
{
    QMutexLocker lock(&m_mutex);
    return m_busy && m_port == port && m_address == address;
}

QString _CIpcProtocolServerWorker::description() const
{
    QMutexLocker lock(&m_mutex);
    return QStringLiteral("соединение %1:%2 пользователя %3").arg(m_address).arg(m_port).arg(m_userId);
}

// The thread's stop is requested outside the lock: its interruptions are the
// protocol's, and may take locks of their own.
void _CIpcProtocolServerWorker::requestStop()
{
    {
        QMutexLocker lock(&m_mutex);
        m_stopRequested = true;
        if (m_protocol)
            m_protocol->stop();
    }
    m_stop.request();
}

void _CIpcProtocolServerWorker::abortConnection()
{
    QMutexLocker lock(&m_mutex);
    if (m_socket)
        QMetaObject::invokeMethod(m_socket, &QAbstractSocket::abort, Qt::QueuedConnection);
}

bool _CIpcProtocolServerWorker::orphan()
{
    QMutexLocker lock(&m_mutex);
    m_orphaned = m_busy;
    return m_orphaned;
}

void _CIpcProtocolServerWorker::run()
{
    std::shared_ptr<CIpcProtocolFactory> factory;
    qintptr descriptor = -1;
    uint userId = 0;
    {
        QMutexLocker lock(&m_mutex);
        factory = m_factory;
        descriptor = m_descriptor;
        userId = m_userId;
    }
    auto socket = std::make_unique<QTcpSocket>();
    if (!socket->setSocketDescriptor(descriptor)) {
        log(QStringLiteral("Не удалось принять IPC соединение. %1").arg(socket->errorString()));
        return;
    }
    const QString address = socket->peerAddress().toString();
    const int port = socket->peerPort();
    {
        QMutexLocker lock(&m_mutex);
        m_address = address;
        m_port = port;
    }
    emit connected(address, port);
    const CThreadStop::Binding binding(m_stop);
    runProtocol(std::move(socket), *factory, userId);
    emit disconnected(address, port);
}

void _CIpcProtocolServerWorker::runProtocol(std::unique_ptr<QTcpSocket> socket, const CIpcProtocolFactory& factory,
                                            uint userId)
{
    std::unique_ptr<CIpcProtocol> protocol = factory.create();
    if (!protocol) {
        log(QStringLiteral("Фабрика не создала протокол для IPC соединения"));
        return;
    }
    connect(protocol.get(), &CIpcProtocol::finished, this, &QThread::quit, Qt::DirectConnection);
    QTcpSocket* const rawSocket = socket.get();
    protocol->setSocket(socket.release());
    protocol->setAcceptedPeer(userId);
    protocol->start();
    {
        QMutexLocker lock(&m_mutex);
        m_protocol = protocol.get();
        m_socket = rawSocket;
        if (m_stopRequested)
            protocol->stop();
    }
    exec();
    {
        QMutexLocker lock(&m_mutex);
        m_protocol = nullptr;
        m_socket = nullptr;
    }
}

// Runs in the ending thread. isRunning() is already false here: the server waits
// for the thread before it hands the worker another connection.
void _CIpcProtocolServerWorker::threadFinished()
{
    bool orphaned = false;
    {
        QMutexLocker lock(&m_mutex);
        m_busy = false;
        m_factory.reset();
        orphaned = m_orphaned;
    }
    if (orphaned)
        deleteLater();
}

CIpcProtocolServer::CIpcProtocolServer(QObject* parent)
    : QTcpServer(parent)
    , m_levelCount([] { return int(Global::SecrecyLevelCount); })
{
    new CAcceptGuard(this, Source);
}

CIpcProtocolServer::~CIpcProtocolServer()
{
    close();
    for (std::unique_ptr<_CIpcProtocolServerWorker>& worker : m_workers) {
        if (worker->orphan())
            worker.release();
    }
}

void CIpcProtocolServer::setLevelCount(std::function<int()> count)
{
    m_levelCount = std::move(count);
}

void CIpcProtocolServer::setProtocolFactory(std::unique_ptr<CIpcProtocolFactory> factory)
{
    m_factory = std::move(factory);
}

bool CIpcProtocolServer::listen(quint16 port)
{
    if (!m_factory) {
        log(QStringLiteral("Сервер IPC не может принимать соединения без фабрики протоколов"));
        return false;
    }
    // The key is made before any client can come: a client may not write the settings
    // folder, and one that finds no key talks to no one.
    CIpcKey::shared();
    return QTcpServer::listen(QHostAddress::LocalHost, port);
}

QString CIpcProtocolServer::listenError(quint16 port) const
{
    const QString holder = CIpcDaemonIdentity::portHolder(port);
    return holder.isEmpty() ? errorString() : QStringLiteral("%1. %2").arg(errorString(), holder);
}

int CIpcProtocolServer::connectionCount() const
{
    int count = 0;
    for (const std::unique_ptr<_CIpcProtocolServerWorker>& worker : m_workers)
        count += worker->isRunning() ? 1 : 0;
    return count;
}

bool CIpcProtocolServer::isWorking(const QString& address, int port) const
{
    for (const std::unique_ptr<_CIpcProtocolServerWorker>& worker : m_workers) {
        if (worker->isRunning() && worker->serves(address, port))
            return true;
    }
    return false;
}

bool CIpcProtocolServer::close()
{
    QTcpServer::close();
    if (!anyWorkerRunning())
        return true;
    for (std::unique_ptr<_CIpcProtocolServerWorker>& worker : m_workers) {
        if (worker->isRunning())
            worker->requestStop();
    }
    const int limit = maxStopTime();
    QElapsedTimer clock;
    clock.start();
    while (anyWorkerRunning()) {
        if (clock.elapsed() > limit) {
            giveUp(limit);
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        QThread::msleep(1);
    }
    return true;
}

int CIpcProtocolServer::maxStopTime()
{
    static const int value = CSettings().intValue(QStringLiteral("Details/ipcProtocolMaxStopTime"), 1500, 100, 5000);
    return value;
}

QStringList CIpcProtocolServer::runningConnections() const
{
    QStringList running;
    for (const std::unique_ptr<_CIpcProtocolServerWorker>& worker : m_workers) {
        if (worker->isRunning())
            running.append(worker->description());
    }
    return running;
}

// The sockets are aborted too, for a thread that gets back to its event loop later.
void CIpcProtocolServer::giveUp(int limit)
{
    log(QStringLiteral("Некоторые IPC потоки не завершились вовремя (%1 мс): %2")
            .arg(limit)
            .arg(runningConnections().join(QStringLiteral("; "))));
    for (std::unique_ptr<_CIpcProtocolServerWorker>& worker : m_workers) {
        if (worker->isRunning())
            worker->abortConnection();
    }
}

// Who the peer is is settled here, once; a connection over the caps, or whose peer
// the kernel does not name, is closed before it costs a thread.
void CIpcProtocolServer::incomingConnection(qintptr descriptor)
{
    uint userId = 0;
    int share = -1;
    const QString refusal = admission(descriptor, &userId, &share);
    if (!refusal.isEmpty()) {
        ::close(int(descriptor));
        if (!m_refusing)
            log(refusal);
        m_refusing = true;
        return;
    }
    m_refusing = false;
    _CIpcProtocolServerWorker* worker = nullptr;
    for (std::unique_ptr<_CIpcProtocolServerWorker>& candidate : m_workers) {
        if (!candidate->isRunning()) {
            worker = candidate.get();
            break;
        }
    }
    if (worker) {
        // A thread whose run has returned may still be in its finished handler, which
        // would clear what serve() hands over; that takes a moment at most.
        worker->wait();
    } else {
        m_workers.push_back(std::make_unique<_CIpcProtocolServerWorker>());
        worker = m_workers.back().get();
        connect(worker, &_CIpcProtocolServerWorker::connected, this, &CIpcProtocolServer::connected);
        connect(worker, &_CIpcProtocolServerWorker::disconnected, this, &CIpcProtocolServer::disconnected);
    }
    worker->serve(m_factory, descriptor, userId, share);
    worker->start(QThread::LowPriority);
}

QString CIpcProtocolServer::admission(qintptr descriptor, uint* userId, int* share) const
{
    CSettings settings;
    const int total = settings.ipcMaxConnections();
    const int perUser = settings.ipcMaxConnectionsPerUser();
    QVector<uint> owners;
    QVector<int> shares;
    for (const std::unique_ptr<_CIpcProtocolServerWorker>& worker : m_workers) {
        uint owner = 0;
        int ownerShare = -1;
        if (worker->isBusy(&owner, &ownerShare)) {
            owners.append(owner);
            shares.append(ownerShare);
        }
    }
    if (owners.size() >= total)
        return QStringLiteral("Достигнуто предельное число IPC соединений %1; новые соединения закрываются").arg(total);
    if (!CAcceptGuard::descriptorsLeft())
        return QStringLiteral("Осталось меньше %1 свободных дескрипторов файлов; новые IPC соединения закрываются")
            .arg(CAcceptGuard::DescriptorReserve);
    if (!Platform::tcpPeerOwner(descriptor, userId))
        return QStringLiteral("Не удалось определить пользователя IPC соединения; такие соединения закрываются");
    if (owners.count(*userId) >= perUser)
        return QStringLiteral("Достигнуто предельное число IPC соединений пользователя %1: %2; новые соединения закрываются")
            .arg(*userId)
            .arg(perUser);
    const int levelCount = qBound(0, m_levelCount(), int(Global::SecrecyLevelCount));
    *share = shareOf(*userId, levelCount);
    if (!withinShare(shares, *share, total, levelCount))
        return QStringLiteral("Соединения %1 заняли свою долю IPC соединений; новые соединения %1 закрываются").arg(shareName(*share));
    return QString();
}

bool CIpcProtocolServer::anyWorkerRunning() const
{
    return connectionCount() > 0;
}

#include "cipcprotocolserver.moc"
