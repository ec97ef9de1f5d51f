#include "cipserver.h"

#include "abonentipsettings.h"
#include "cabstractchannelsstate.h"
#include "cabstractworkingprotocol.h"
#include "channeltype.h"
#include "cipthread.h"
#include "cpeerlogsummary.h"
#include "csettingsfile.h"
#include "ctcpserver.h"
#include "global.h"
#include "globalfiledescriptors.h"
#include "globalformat.h"
#include "heapmemory.h"
#include "linknetsettings.h"

#include <QElapsedTimer>
#include <QHash>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <tuple>

namespace {

const QString Source = QStringLiteral("CIpServer");
const QString WorkSource = QStringLiteral("IP-канал");
const int ListenRetryInterval = 30000;
const int ThreadStartPollInterval = 20;
// Qt stops accepting after an accept error; a short pause keeps a lasting error
// (out of descriptors) from spinning.
const int AcceptResumeDelay = 500;

// Addresses remembered for having had a peer identify itself.
const int MaxIdentifiedAddresses = 1024;
// How often the refusal counts of a minute that has ended are written out.
const int SummaryFlushInterval = 5000;
// Ended connections are collected for a while before their memory is handed back.
const int MemoryReleaseDelay = 1000;

const int DefaultMaxChannels = 10;
const int DefaultPort = 18001;
const int DefaultBlockSizeKb = 64;

} // namespace

// The incoming places as they stand: every incoming connection thread that has not
// ended, and every connection waiting for a place.
class _CIncomingPlaces
{
public:
    _CIncomingPlaces(const QList<CIpThread*>& threads, const QList<_CWaitingConnection>& waiting)
    {
        for (CIpThread* thread : threads) {
            incoming += thread->holdsIncomingPlace();
            if (thread->isUnidentified())
                addUnidentified(thread->peerAddress());
        }
        incoming += waiting.size();
        for (const _CWaitingConnection& connection : waiting)
            addUnidentified(connection.address);
    }

    // Whether a connection from the address has a place; counted: it is among the
    // places already (a waiting one), so it does not count against itself.
    bool fits(const QString& address, bool counted) const
    {
        const int self = counted ? 1 : 0;
        return incoming - self < LinkNetSettings::maxIncomingConnections()
            && unidentified - self < LinkNetSettings::maxUnidentifiedConnections() && !holdsShare(address, self);
    }
    bool holdsShare(const QString& address, int self = 0) const
    {
        return unidentifiedOf(address) - self >= LinkNetSettings::maxUnidentifiedPerAddress();
    }
    int unidentifiedOf(const QString& address) const { return m_unidentifiedOf.value(address); }

private:
    void addUnidentified(const QString& address)
    {
        ++unidentified;
        ++m_unidentifiedOf[address];
    }

    int incoming = 0;
    int unidentified = 0;
    QHash<QString, int> m_unidentifiedOf;
};

CIpServer::CIpServer()
    : CChannelServer(IpChannelType)
    , m_debugRefusals(std::make_unique<CPeerLogSummary>(
          [](const QString& text) { Global::debug(Source, text, Global::TransportConnectsCategory); }))
    , m_workLogRefusals(std::make_unique<CPeerLogSummary>(
          [this](const QString& text) { workLog(text, CAbstractWorkingProtocol::Warning); }, 1))
{
}

CIpServer::~CIpServer()
{
    stopThreads();
}

bool CIpServer::hasFreeChannel() const
{
    return runningThreads() < LinkNetSettings::channel().maxChannels;
}

bool CIpServer::isHardwareOn() const
{
    return true;
}

bool CIpServer::canCheckOnline() const
{
    return LinkNetSettings::channel().checkOnline;
}

int CIpServer::runningThreads() const
{
    QMutexLocker lock(&m_threadsMutex);
    return int(std::count_if(m_threads.cbegin(), m_threads.cend(), [](CIpThread* thread) { return thread->isRunning(); }));
}

void CIpServer::setState(const QString& text)
{
    channelsState()->setChannelState(channelStateId(), text);
}

void CIpServer::workLog(const QString& text, int type)
{
    workingProtocol()->write(CAbstractWorkingProtocol::Type(type), WorkSource, text);
}

void CIpServer::start()
{
    ORMIX_TRACE;
    workLog(QStringLiteral("Запуск"));
    loadSettings();
    if (!m_tcpServer) {
        m_tcpServer = std::make_unique<CTcpServer>();
        connect(m_tcpServer.get(), &QTcpServer::newConnection, this, &CIpServer::inputConnection);
        connect(m_tcpServer.get(), &QTcpServer::acceptError, this, &CIpServer::serverAcceptError, Qt::DirectConnection);
    }
    if (!m_summaryFlush) {
        m_summaryFlush = std::make_unique<QTimer>();
        connect(m_summaryFlush.get(), &QTimer::timeout, this, [this] {
            m_debugRefusals->flush();
            m_workLogRefusals->flush();
        });
        m_summaryFlush->start(SummaryFlushInterval);
    }
    tryListen();
}

void CIpServer::tryListen()
{
    ORMIX_TRACE;
    if (m_stopped || m_tcpServer->isListening())
        return;
    const int port = LinkNetSettings::channel().port;
    if (m_tcpServer->listenWithFullQueue(LinkNetSettings::listenAddress(), quint16(port))) {
        setState(QStringLiteral("Работает"));
        workLog(QStringLiteral("TCP сервер успешно запущен на %1 порту").arg(port));
        return;
    }
    Global::debug(Source, QStringLiteral("Не удалось создать TCP сервер на %1 порту. %2").arg(port).arg(m_tcpServer->errorString()));
    const QString text = QStringLiteral("Ошибка запуска TCP сервера на %1 порту. %2").arg(port).arg(m_tcpServer->errorString());
    setState(text);
    workLog(text, CAbstractWorkingProtocol::Error);
    QTimer::singleShot(ListenRetryInterval, this, &CIpServer::tryListen);
}

void CIpServer::loadSettings()
{
    ORMIX_TRACE;
    ChannelIpSettings settings = LinkNetSettings::channel();
    settings.maxChannels = DefaultMaxChannels;
    settings.port = DefaultPort;
    settings.blockSizeKb = DefaultBlockSizeKb;
    // Only a file of the settings folder's own, bounded and never waited on: a pipe
    // planted there by another account would hold this thread, and the relay's stop.
    const QString path = Global::channelIpFilePath();
    QByteArray bytes;
    QString refusal;
    if (Global::readOwnFile(path, CSettingsFile::MaxSize, &bytes, &refusal)) {
        const QString error = settings.fromByteArray(bytes);
        if (!error.isEmpty())
            Global::debug(Source, QStringLiteral("Ошибка чтения настроек IP канала. %1").arg(error));
    } else if (errno == ENOENT) {
        LinkNetSettings::setChannel(settings);
        return;
    } else {
        Global::debug(Source, QStringLiteral("Не удалось открыть файл настроек IP канала для чтения %1. %2")
                                  .arg(path, refusal));
    }
    // A block must not be empty, and blockSizeKb * 1024 must stay inside an int and the
    // link frame cap: the panel's range.
    const int blockSizeKb = qBound(ChannelIpSettings::MinBlockSizeKb, settings.blockSizeKb, ChannelIpSettings::MaxBlockSizeKb);
    if (blockSizeKb != settings.blockSizeKb) {
        Global::debug(Source,
                      QStringLiteral("Размер блока %1 КБайт в настройках IP канала вне пределов %2..%3, используется %4 КБайт")
                          .arg(settings.blockSizeKb)
                          .arg(ChannelIpSettings::MinBlockSizeKb)
                          .arg(ChannelIpSettings::MaxBlockSizeKb)
                          .arg(blockSizeKb));
        settings.blockSizeKb = blockSizeKb;
    }
    LinkNetSettings::setChannel(settings);
}

void CIpServer::settingsWasChanged()
{
    ORMIX_TRACE;
    const int oldPort = LinkNetSettings::channel().port;
    loadSettings();
    if (!m_tcpServer || !m_tcpServer->isListening() || LinkNetSettings::channel().port == oldPort)
        return;
    Global::debug(Source, QStringLiteral("Зафиксировано изменение настроек порта. Перезапуск TCP сервера."));
    m_tcpServer->close();
    start();
}

// maxChannels caps the calls this side places, never the calls it takes: incoming
// connections have bounds of their own.
void CIpServer::inputConnection()
{
    ORMIX_TRACE;
    const QList<qintptr> descriptors = m_tcpServer->takePendingDescriptors();
    for (qintptr descriptor : descriptors)
        admitIncoming(descriptor, CTcpServer::peerAddressOf(descriptor));
}

void CIpServer::admitIncoming(qintptr socketDescriptor, const QString& address)
{
    // The peer has gone before it could be served: nothing to run, nothing to tell.
    if (address.isEmpty()) {
        CTcpServer::closeDescriptor(socketDescriptor);
        return;
    }
    const _CIncomingPlaces places(m_threads, m_waiting);
    const _CWaitingConnection connection{ socketDescriptor, address, ++m_accepted };
    if (places.fits(address, false)) {
        startIncoming(connection);
        return;
    }
    if (CIpThread* victim = evictionCandidate(places, address)) {
        victim->evict();
        m_waiting.append(connection);
        return;
    }
    // Every place it could take is on its way to being free: a connection from where a
    // peer identified itself takes the turn of one from elsewhere.
    const auto unknown = std::find_if(m_waiting.begin(), m_waiting.end(), [this](const _CWaitingConnection& waiting) {
        return !hasIdentified(waiting.address);
    });
    if (hasIdentified(address) && !places.holdsShare(address) && unknown != m_waiting.end()) {
        refuseIncoming(unknown->socketDescriptor, unknown->address);
        *unknown = connection;
        return;
    }
    if (CIpThread* waiting = waitingAbonent(address)) {
        reportRefusal(waiting->peerAddress(),
                      QStringLiteral("Соединение с абонентом '%1' (%2) разорвано, чтобы принять вызов с адреса %3: его кадр ждет "
                                     "места в памяти для принимаемых кадров, а все места для входящих соединений заняты")
                          .arg(CPeerLogSummary::peerText(waiting->abonentName()), waiting->peerAddress(), address));
        waiting->evict();
        m_waiting.append(connection);
        return;
    }
    refuseIncoming(socketDescriptor, address);
}

// For a newcomer from an address where a peer identified itself and that holds no place:
// of the identified connections whose frame waits for room in memory, the one that
// began to wait last. Such a connection does nothing until its turn comes, so it gives
// its place to the abonent who has none rather than keep it out for as long as the
// frames before it take: known abonents that each begin a long frame would otherwise
// hold every place.
CIpThread* CIpServer::waitingAbonent(const QString& address) const
{
    const auto here = [&address](const QString& other) { return other == address; };
    if (!hasIdentified(address)
        || std::any_of(m_threads.cbegin(), m_threads.cend(),
                       [&](CIpThread* thread) { return thread->holdsIncomingPlace() && here(thread->peerAddress()); })
        || std::any_of(m_waiting.cbegin(), m_waiting.cend(), [&](const _CWaitingConnection& waiting) { return here(waiting.address); }))
        return nullptr;
    CIpThread* candidate = nullptr;
    quint64 latest = 0;
    for (CIpThread* thread : qAsConst(m_threads)) {
        const quint64 turn = thread->holdsIncomingPlace() ? thread->waitingTurn() : 0;
        if (turn > latest) {
            candidate = thread;
            latest = turn;
        }
    }
    return candidate;
}

// Starting a waiting connection leaves the counts as they are: it counted as an
// unidentified one of its address before and does now.
void CIpServer::startWaiting()
{
    if (m_waiting.isEmpty() || m_stopped)
        return;
    const _CIncomingPlaces places(m_threads, m_waiting);
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        if (!places.fits(it->address, true)) {
            ++it;
            continue;
        }
        startIncoming(*it);
        it = m_waiting.erase(it);
    }
}

void CIpServer::startIncoming(const _CWaitingConnection& connection)
{
    CIpThread* thread = freeThread();
    thread->setIncoming(connection.socketDescriptor, connection.acceptedAt, connection.address);
    thread->start();
}

// Of the unidentified connections not being ended already: one of the newcomer's
// address when it holds its share, else one of the address that holds the most, and
// only of an address that holds more than the newcomer's does; of that address the
// oldest silent one, else the oldest. Those from addresses where peers identified
// themselves go last, never for a newcomer from elsewhere, and the only one of such an
// address never for a newcomer from another address: under a flood every other
// candidate is ended faster than an abonent greets. Bytes never make a connection
// identified: they only tell its silent neighbours from it.
CIpThread* CIpServer::evictionCandidate(const _CIncomingPlaces& places, const QString& address) const
{
    const bool ownShare = places.holdsShare(address);
    const bool newcomerKnown = hasIdentified(address);
    CIpThread* candidate = nullptr;
    std::tuple<bool, int, bool, qint64> best;
    for (CIpThread* thread : qAsConst(m_threads)) {
        if (!thread->isUnidentified() || thread->isLeaving() || (ownShare && thread->peerAddress() != address))
            continue;
        const bool known = hasIdentified(thread->peerAddress());
        const int held = places.unidentifiedOf(thread->peerAddress());
        const bool elsewhere = thread->peerAddress() != address;
        if ((known && elsewhere && (!newcomerKnown || held <= 1)) || (elsewhere && held <= places.unidentifiedOf(address)))
            continue;
        const auto rank = std::make_tuple(known, -held, thread->peerHasSpoken(), thread->acceptedAt());
        if (!candidate || rank < best) {
            candidate = thread;
            best = rank;
        }
    }
    return candidate;
}

bool CIpServer::hasIdentified(const QString& address) const
{
    QMutexLocker lock(&m_identifiedMutex);
    return m_identified.contains(address);
}

void CIpServer::noteIdentified(const QString& address)
{
    QMutexLocker lock(&m_identifiedMutex);
    if (!m_identified.contains(address) && m_identified.size() >= MaxIdentifiedAddresses)
        m_identified.erase(std::min_element(m_identified.begin(), m_identified.end()));
    m_identified.insert(address, ++m_identifications);
}

void CIpServer::refuseIncoming(qintptr socketDescriptor, const QString& address)
{
    CTcpServer::closeDescriptor(socketDescriptor);
    const bool allIdentified
        = std::none_of(m_threads.cbegin(), m_threads.cend(), [](CIpThread* thread) { return thread->isUnidentified(); });
    const int places = LinkNetSettings::maxIncomingConnections();
    const QString reason = allIdentified
        ? QStringLiteral("все %1 для входящих соединений заняты представившимися абонентами")
              .arg(Global::countOf(places, QStringLiteral("место"), QStringLiteral("места"), QStringLiteral("мест")))
        : QStringLiteral("свободных мест для входящих соединений нет, а занятые уже освобождаются");
    reportRefusal(address, QStringLiteral("Входящее соединение от %1 отклонено: %2").arg(address, reason));
}

void CIpServer::reportRefusal(const QString& address, const QString& text)
{
    if (m_debugRefusals->admit(address, text, CPeerLogSummary::kindOf(text)))
        Global::debug(Source, text, Global::TransportConnectsCategory);
    if (m_workLogRefusals->admit(address, text))
        workLog(text + QStringLiteral(". Такие отказы адресу %1 в течение минуты в журнал работы не пишутся.").arg(address),
                CAbstractWorkingProtocol::Warning);
}

CIpThread* CIpServer::freeThread()
{
    for (CIpThread* thread : qAsConst(m_threads)) {
        if (!thread->isRunning()) {
            thread->wait();
            return thread;
        }
    }
    QMutexLocker lock(&m_threadsMutex);
    auto* thread = new CIpThread(this, m_threads.size() + 1);
    connect(thread, &QThread::finished, this, &CIpServer::releaseMemorySoon);
    connect(thread, &QThread::finished, this, &CIpServer::startWaiting);
    m_threads.append(thread);
    return thread;
}

void CIpServer::releaseMemorySoon()
{
    if (!m_memoryRelease) {
        m_memoryRelease = std::make_unique<QTimer>();
        m_memoryRelease->setSingleShot(true);
        m_memoryRelease->setInterval(MemoryReleaseDelay);
        connect(m_memoryRelease.get(), &QTimer::timeout, this, [] { Platform::releaseFreeHeap(); });
    }
    if (!m_memoryRelease->isActive())
        m_memoryRelease->start();
}

void CIpServer::connectToAbonent(const QString& abonentName, const QByteArray& abonentsData)
{
    ORMIX_TRACE;
    AbonentIpSettings abonent;
    const QString error = abonent.fromByteArray(abonentsData);
    if (!error.isEmpty()) {
        Global::debug(Source, QStringLiteral("Невозможно вызвать абонента '%1' т.к. настройки не верны. %2").arg(abonentName, error));
        emit notConnected(abonentName);
        return;
    }
    CIpThread* thread = freeThread();
    thread->setOutgoing(abonentName, abonent.address, abonent.port);
    thread->start();
    QElapsedTimer clock;
    clock.start();
    while (!thread->isRunning() && !thread->isFinished()) {
        if (clock.elapsed() >= LinkNetSettings::threadStartTimeout()) {
            Global::debug(Source, QStringLiteral("Не удалось дождаться запуска потока канала для вызова абонента '%1'").arg(abonentName));
            return;
        }
        QThread::msleep(ThreadStartPollInterval);
    }
}

void CIpServer::disconnectFromAbonent(const QString& abonentName, int connectionId)
{
    ORMIX_TRACE;
    const QString filtered = Global::filteredName(abonentName);
    for (CIpThread* thread : qAsConst(m_threads)) {
        // By name only a connection that still runs counts: a finished thread keeps
        // the name of its last abonent.
        const bool match = connectionId == -1
            ? thread->isRunning() && Global::filteredName(thread->abonentName()) == filtered
            : thread->connectionId() == connectionId;
        if (match) {
            thread->stop();
            return;
        }
    }
    Global::debug(Source,
                  QStringLiteral("Не удалось найти соединение чтобы разорвать соединение с абонентом '%1', connectionId %2")
                      .arg(abonentName)
                      .arg(connectionId),
                  Global::TransportConnectsCategory);
}

void CIpServer::keepAliveConnection(int connectionId)
{
    ORMIX_TRACE;
    for (CIpThread* thread : qAsConst(m_threads)) {
        if (thread->connectionId() == connectionId) {
            thread->keepAlive();
            return;
        }
    }
    Global::debug(Source, QStringLiteral("Не удалось найти соединение чтобы удержать connectionId %2").arg(connectionId),
                  Global::TransportConnectsCategory);
}

void CIpServer::serverAcceptError(QAbstractSocket::SocketError error)
{
    ORMIX_TRACE;
    Global::debug(Source, QStringLiteral("Ошибка приема входящего соединения: %1. %2").arg(error).arg(m_tcpServer->errorString()));
    workLog(QStringLiteral("Ошибка приема входящего соединения: %1").arg(m_tcpServer->errorString()));
    QTimer::singleShot(AcceptResumeDelay, this, [this] {
        if (!m_stopped && m_tcpServer->isListening())
            m_tcpServer->resumeAccepting();
    });
}

void CIpServer::stop()
{
    ORMIX_TRACE;
    workLog(QStringLiteral("Остановка"));
    QMetaObject::invokeMethod(this, &CIpServer::internalStop, Qt::QueuedConnection);
}

void CIpServer::internalStop()
{
    ORMIX_TRACE;
    setState(QStringLiteral("Выключение"));
    m_stopped = true;
    if (m_tcpServer)
        m_tcpServer->pauseAccepting();
    stopThreads();
    if (m_tcpServer) {
        m_tcpServer->resumeAccepting();
        m_tcpServer->close();
    }
    whenThreadsEnded([this] {
        setState(QStringLiteral("Выключен"));
        emit finished();
    });
}

void CIpServer::stopThreads()
{
    for (const _CWaitingConnection& connection : qAsConst(m_waiting))
        CTcpServer::closeDescriptor(connection.socketDescriptor);
    m_waiting.clear();
    QList<CIpThread*> threads;
    {
        QMutexLocker lock(&m_threadsMutex);
        threads.swap(m_threads);
    }
    for (CIpThread* thread : qAsConst(threads)) {
        if (thread->isRunning())
            thread->stop();
    }
    if (!endThreads({ threads.cbegin(), threads.cend() }))
        Global::debug(Source, QStringLiteral("Некоторые потоки не остановились во время и будет убиты"));
}
