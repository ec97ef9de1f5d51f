#include "cipserver.h"

#include "abonentipsettings.h"
#include "cabstractchannelsstate.h"
#include "cabstractworkingprotocol.h"
#include "channeltype.h"
#include "cipthread.h"
#include "ctcpserver.h"
#include "global.h"
#include "globalformat.h"
#include "heapmemory.h"
#include "linknetsettings.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace {

const QString Source = QStringLiteral("CIpServer");
const QString WorkSource = QStringLiteral("IP-канал");
const int ListenRetryInterval = 30000;
const int ThreadStartPollInterval = 20;
// Qt stops accepting after an accept error; a short pause keeps a lasting error
// (out of descriptors) from spinning.
const int AcceptResumeDelay = 500;

// Refusals of one address reach the work log at most this often.
const qint64 RefusalReportInterval = 60000;
// Addresses remembered for that; older entries are forgotten beyond it.
const int MaxRefusalAddresses = 1024;
// Ended connections are collected for a while before their memory is handed back.
const int MemoryReleaseDelay = 1000;

const int DefaultMaxChannels = 10;
const int DefaultPort = 18001;
const int DefaultBlockSizeKb = 64;

} // namespace

CIpServer::CIpServer()
    : CChannelServer(IpChannelType)
{
    m_refusalClock.start();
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
    tryListen();
}

void CIpServer::tryListen()
{
    ORMIX_TRACE;
    if (m_stopped || m_tcpServer->isListening())
        return;
    const int port = LinkNetSettings::channel().port;
    if (m_tcpServer->listen(LinkNetSettings::listenAddress(), quint16(port))) {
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
    const QString path = Global::channelIpFilePath();
    QFile file(path);
    if (!file.exists()) {
        LinkNetSettings::setChannel(settings);
        return;
    }
    if (file.open(QIODevice::ReadOnly)) {
        const QString error = settings.fromByteArray(file.readAll());
        file.close();
        if (!error.isEmpty())
            Global::debug(Source, QStringLiteral("Ошибка чтения настроек IP канала. %1").arg(error));
    } else {
        Global::debug(Source,
                      QStringLiteral("Не удалось открыть файл настроек IP канала для чтения %1. %2").arg(path, file.errorString()));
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
    for (qintptr descriptor : descriptors) {
        if (!makeIncomingRoom()) {
            refuseIncoming(descriptor);
            continue;
        }
        CIpThread* thread = freeThread();
        thread->setIncoming(descriptor, ++m_accepted);
        thread->start();
    }
}

bool CIpServer::makeIncomingRoom()
{
    int incoming = 0;
    int unidentified = 0;
    for (CIpThread* thread : qAsConst(m_threads)) {
        incoming += thread->holdsIncomingPlace();
        unidentified += thread->isUnidentified();
    }
    if (incoming < LinkNetSettings::maxIncomingConnections() && unidentified < LinkNetSettings::maxUnidentifiedConnections())
        return true;
    CIpThread* victim = evictionCandidate();
    if (!victim)
        return false;
    victim->evict();
    return true;
}

// The oldest unidentified connection whose peer has not sent a byte, else the oldest
// unidentified one: a peer that greets at once outlives any number of silent ones.
CIpThread* CIpServer::evictionCandidate() const
{
    CIpThread* candidate = nullptr;
    for (CIpThread* thread : qAsConst(m_threads)) {
        if (!thread->isUnidentified())
            continue;
        if (!candidate || std::make_pair(thread->peerHasSpoken(), thread->acceptedAt())
                              < std::make_pair(candidate->peerHasSpoken(), candidate->acceptedAt()))
            candidate = thread;
    }
    return candidate;
}

void CIpServer::refuseIncoming(qintptr socketDescriptor)
{
    QTcpSocket socket;
    socket.setSocketDescriptor(socketDescriptor);
    const QString address = CIpThread::peerAddressOf(socket);
    socket.abort();
    const int places = LinkNetSettings::maxIncomingConnections();
    reportRefusal(address, QStringLiteral("Входящее соединение от %1 отклонено: все %2 для входящих соединений заняты "
                                          "представившимися абонентами")
                               .arg(address, Global::countOf(places, QStringLiteral("место"), QStringLiteral("места"),
                                                             QStringLiteral("мест"))));
}

void CIpServer::reportRefusal(const QString& address, const QString& text)
{
    Global::debug(Source, text, Global::TransportConnectsCategory);
    {
        QMutexLocker lock(&m_refusalsMutex);
        const qint64 now = m_refusalClock.elapsed();
        const auto last = m_refusalWritten.constFind(address);
        if (last != m_refusalWritten.constEnd() && now - *last < RefusalReportInterval)
            return;
        if (m_refusalWritten.size() >= MaxRefusalAddresses) {
            for (auto it = m_refusalWritten.begin(); it != m_refusalWritten.end();)
                it = now - *it < RefusalReportInterval ? std::next(it) : m_refusalWritten.erase(it);
        }
        m_refusalWritten.insert(address, now);
    }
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
