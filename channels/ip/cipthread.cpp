/*
 * Runs one IP-channel connection per thread. run() marks the thread's log peer, then runConnection
 * either adopts an accepted descriptor or dials the set-up address, runs the protocol in the
 * thread's event loop until the protocol's finished signal quits it, and finishConnection reports
 * the end and deletes the protocol. The server's thread may call stop(), evict(), keepAlive() and
 * waitingTurn() at any time: m_mutex guards the protocol pointer and the abonent name they touch,
 * and atomic flags carry the stop, eviction and first-data marks. An incoming connection reads
 * ahead only a little and has an identification timer until the peer's name arrives through
 * remoteAbonentNameChanged, which also tells the server the address has identified itself.
 */
#include "cipthread.h"

#include "cabstractchannelsstate.h"
#include "cabstractprotocol.h"
#include "cabstractprotocolfactory.h"
#include "cabstractworkingprotocol.h"
#include "channeltype.h"
#include "cipchannel.h"
#include "cipserver.h"
#include "global.h"
#include "globaladdress.h"
#include "linknetsettings.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpSocket>
#include <QTimer>

namespace {

const QString Source = QStringLiteral("CIpThread");
// Milliseconds per pass of waitForConnection: events run for up to ConnectEventsTime, then the
// thread sleeps ConnectSleepTime, so a stop or the time-out is noticed within about 30 ms.
const int ConnectEventsTime = 20;
const int ConnectSleepTime = 10;

// Goes to the socket error category, apart from the connect messages logged under
// TransportConnectsCategory.
void logSocketError(QTcpSocket* socket, QAbstractSocket::SocketError error)
{
    Global::debug(Source, QStringLiteral("Socket error: %1. %2").arg(error).arg(socket->errorString()),
                  Global::LinkNetSocketErrorCategory);
}

} // namespace

CIpThread::CIpThread(CIpServer* server, int connectionId)
    : m_server(server)
    , m_connectionId(connectionId)
{
}

CIpThread::~CIpThread() = default;

// A reused thread keeps the values of its previous connection, so every flag the incoming checks
// read is reset here; the empty name makes the connection count as unidentified from its start.
void CIpThread::setIncoming(qintptr socketDescriptor, qint64 acceptedAt, const QString& address)
{
    m_direction = Incoming;
    m_socketDescriptor = socketDescriptor;
    m_acceptedAt = acceptedAt;
    m_address = address;
    setAbonentName(QString());
    m_stopRequested = false;
    m_evicted = false;
    m_peerSpoke = false;
}

// m_socketDescriptor and m_acceptedAt keep their old values; holdsIncomingPlace() checks the
// direction first, so an outgoing thread is never counted among the incoming places.
void CIpThread::setOutgoing(const QString& abonentName, const QString& address, int port)
{
    m_direction = Outgoing;
    m_address = address;
    m_port = port;
    setAbonentName(abonentName);
    // Cleared here, not when the thread begins to run: a stop that comes before
    // that must still cancel the call.
    m_stopRequested = false;
}

QString CIpThread::addressText(const QHostAddress& address)
{
    bool ip4 = false;
    const quint32 value = address.toIPv4Address(&ip4);
    return ip4 ? QHostAddress(value).toString() : address.toString();
}

QString CIpThread::peerAddressOf(const QTcpSocket& socket)
{
    return addressText(socket.peerAddress());
}

QString CIpThread::abonentName() const
{
    QMutexLocker lock(&m_mutex);
    return m_abonentName;
}

bool CIpThread::holdsIncomingPlace() const
{
    return m_direction == Incoming && isRunning();
}

// Takes m_mutex through abonentName(), as the connection thread may be setting the name while the
// server's thread asks.
bool CIpThread::isUnidentified() const
{
    return holdsIncomingPlace() && abonentName().isEmpty();
}

quint64 CIpThread::waitingTurn() const
{
    QMutexLocker lock(&m_mutex);
    // Gives 0 before the protocol exists, after finishConnection has deleted it, for a peer
    // without a name and once a stop was asked; the lock keeps the protocol from being deleted
    // during the call.
    if (!m_protocol || m_abonentName.isEmpty() || m_stopRequested)
        return 0;
    return m_protocol->waitingTurn();
}

void CIpThread::setAbonentName(const QString& name)
{
    QMutexLocker lock(&m_mutex);
    m_abonentName = name;
}

void CIpThread::stop()
{
    ORMIX_TRACE;
    // finishConnection deletes the protocol under the same lock, so stop() reaches either a live
    // protocol or none; before the protocol exists only the flag is set, which waitForConnection
    // and runProtocol read.
    QMutexLocker lock(&m_mutex);
    m_stopRequested = true;
    if (m_protocol)
        m_protocol->stop();
}

void CIpThread::evict()
{
    // Set before stop() so that, when the thread ends, reportUnidentifiedEnd finds it and logs the
    // eviction.
    m_evicted = true;
    stop();
}

void CIpThread::keepAlive()
{
    ORMIX_TRACE;
    QMutexLocker lock(&m_mutex);
    // Without a running protocol the request is dropped; nothing keeps it for a later connection.
    if (m_protocol)
        m_protocol->setKeepConnection(true);
}

QString CIpThread::label() const
{
    // Connection 3 gives "IP-канал 3"; the same text names the channel in the state rows, the
    // protocol and the work log.
    return QStringLiteral("%1 %2").arg(QStringLiteral("IP-канал")).arg(m_connectionId);
}

void CIpThread::workLog(const QString& source, const QString& text) const
{
    m_server->workingProtocol()->write(CAbstractWorkingProtocol::Plain, source, text);
}

void CIpThread::run()
{
    // Every line logged while the connection runs carries m_address as its peer; the mark is
    // cleared before the thread ends.
    Global::setThreadPeer(m_address);
    runConnection();
    Global::setThreadPeer(QString());
    // The thread's number in the log goes to the next thread that logs.
    Global::releaseDebugThread(this);
}

void CIpThread::runConnection()
{
    ORMIX_TRACE;
    QTcpSocket* socket = m_direction == Incoming ? acceptIncoming() : connectOutgoing();
    // A null socket means the call was cancelled or failed, and dropCall has already removed its
    // state row; finishConnection runs only after the protocol's loop, as it reads m_protocol.
    if (!socket)
        return;
    runProtocol(socket);
    finishConnection();
}

QTcpSocket* CIpThread::acceptIncoming()
{
    // Made here, in the connection thread, so the socket belongs to the thread whose event loop
    // later runs the protocol.
    auto* socket = new QTcpSocket;
    // A descriptor the socket does not take leaves it unconnected; the protocol then
    // ends at once.
    socket->setSocketDescriptor(m_socketDescriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite);
    // The peer's port is known only from the accepted socket; it replaces the value a previous
    // connection left and appears in later log lines.
    m_port = socket->peerPort();
    Global::debug(Source,
                  QStringLiteral("Входящее соединение от %1:%2 (handle: %3, connectionId: %4)")
                      .arg(m_address)
                      .arg(m_port)
                      .arg(m_socketDescriptor)
                      .arg(m_connectionId),
                  Global::TransportConnectsCategory);
    // The work log hears of the connection once the peer has introduced itself: silent
    // connections must not fill it, their refusals are written once per address.
    m_channelStateId = m_server->channelsState()->addChannel(IpChannelType, label(),
                                                             QStringLiteral("Входящее соединение от %1").arg(m_address));
    return socket;
}

QTcpSocket* CIpThread::connectOutgoing()
{
    // Read once under the lock; stop() may come from the server's thread meanwhile, but the name
    // set up for the call stays.
    const QString called = abonentName();
    Global::debug(Source,
                  QStringLiteral("Вызываем абонента '%1' %2:%3 (connectionId: %4)")
                      .arg(called, m_address)
                      .arg(m_port)
                      .arg(m_connectionId),
                  Global::TransportConnectsCategory);
    const QString callingText = QStringLiteral("Вызываем абонента '%1' (%2:%3)").arg(called, m_address).arg(m_port);
    m_channelStateId = m_server->channelsState()->addChannel(IpChannelType, label(), callingText);
    workLog(label(), callingText);

    auto* socket = new QTcpSocket;
    bindToListenAddress(socket);
    // A typed "010.0.0.1" is 10.0.0.1: the resolver would read the octets as octal.
    QHostAddress typed;
    if (Global::parseIp4Address(m_address, &typed))
        socket->connectToHost(typed, quint16(m_port));
    else
        socket->connectToHost(m_address, quint16(m_port), QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    // Returns on connection, failure, stop or time-out; the checks below tell these apart.
    waitForConnection(socket);

    // Checked before the socket's state: a call stopped while it was connecting is logged as
    // cancelled and emits no notConnected, even when the socket managed to connect.
    if (m_stopRequested) {
        Global::debug(Source, QStringLiteral("Вызов отменен (connectionId: %1)").arg(m_connectionId),
                      Global::TransportConnectsCategory);
        dropCall(socket);
        workLog(QStringLiteral("Вызов отменен"), callingText);
        return nullptr;
    }
    // After the time-out the socket is still looking up or connecting; that is treated as a failed
    // call like a refused one.
    if (socket->state() != QAbstractSocket::ConnectedState) {
        Global::debug(Source,
                      QStringLiteral("Не удалось установить соединение с '%1': %2. %3")
                          .arg(called)
                          .arg(socket->error())
                          .arg(socket->errorString()),
                      Global::TransportConnectsCategory);
        workLog(label(), QStringLiteral("Не удалось установить соединение с '%1'. %2").arg(called, socket->errorString()));
        dropCall(socket);
        emit m_server->notConnected(called);
        return nullptr;
    }
    const QString text = QStringLiteral("Установлено соединение с %1:%2").arg(m_address).arg(m_port);
    Global::debug(Source, text, Global::TransportConnectsCategory);
    m_server->channelsState()->setChannelState(m_channelStateId, text);
    workLog(label(), text);
    return socket;
}

// The peer checks that a call comes from the address it knows this station by: the one
// the channel listens on, when the settings name one.
void CIpThread::bindToListenAddress(QTcpSocket* socket)
{
    const QHostAddress listen = LinkNetSettings::listenAddress();
    // AnyIPv4 means the settings name no address and the socket stays unbound; a failed bind is
    // only logged and the call goes on.
    if (listen == QHostAddress(QHostAddress::AnyIPv4) || socket->bind(listen))
        return;
    Global::debug(Source,
                  QStringLiteral("Не удалось вызвать с адреса %1, на котором слушает канал: %2. Вызов уйдет с адреса, "
                                 "выбранного системой")
                      .arg(listen.toString(), socket->errorString()));
}

void CIpThread::waitForConnection(QTcpSocket* socket)
{
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    const int timeout = LinkNetSettings::connectTimeout();
    // No event loop runs yet (exec() comes only in runProtocol), so the socket advances through
    // its states only by these processEvents calls.
    while (clock.elapsed() < timeout && !m_stopRequested
           && (socket->state() == QAbstractSocket::HostLookupState
               || socket->state() == QAbstractSocket::ConnectingState)) {
        loop.processEvents(QEventLoop::AllEvents, ConnectEventsTime);
        QThread::msleep(ConnectSleepTime);
    }
}

void CIpThread::dropCall(QTcpSocket* socket)
{
    socket->abort();
    socket->deleteLater();
    // Removes the row added when the call began, so a cancelled or failed call leaves none in the
    // channels state.
    m_server->channelsState()->removeChannel(m_channelStateId);
}

void CIpThread::runProtocol(QTcpSocket* socket)
{
    CIpServer* server = m_server;
    auto* channel = new CIpChannel(socket, m_channelStateId, server->channelsState(),
                                   [server](const QString& address, const QString& text) { server->reportRefusal(address, text); });
    m_channel = channel;
    if (m_direction == Incoming) {
        // Read-ahead stays limited until remoteAbonentNameChanged lifts it on the peer's first
        // introduction.
        channel->limitReadAhead(true);
        // The lambda runs in the socket's thread, the connection's, on every arrival of data; the
        // flag is never cleared during the connection.
        connect(socket, &QIODevice::readyRead, socket, [this] { m_peerSpoke = true; });
    }
    {
        // The protocol is made and started under the lock, so a concurrent stop() either finds no
        // protocol and only sets the flag checked below, or reaches a started one.
        QMutexLocker lock(&m_mutex);
        m_protocol = m_server->protocolFactory()->createProtocol(channel);
        // A direct connection quits the event loop as soon as the protocol emits finished, in the
        // emitting thread.
        connect(m_protocol, &CAbstractProtocol::finished, this, &QThread::quit, Qt::DirectConnection);
        connect(m_protocol, &CAbstractProtocol::remoteAbonentNameChanged, this, &CIpThread::remoteAbonentNameChanged,
                Qt::DirectConnection);
        if (m_direction == Outgoing)
            m_protocol->setRemoteAbonentName(m_abonentName);
        // A peer's answer is read as it comes, not at the next tick.
        CAbstractProtocol::readOnArrival(socket, m_protocol);
        connect(socket, &QAbstractSocket::errorOccurred, socket,
                [socket](QAbstractSocket::SocketError error) { logSocketError(socket, error); });
        m_protocol->setChannelName(label());
        m_protocol->start();
        // Passes on a stop that arrived before m_protocol existed and so only set the flag.
        if (m_stopRequested)
            m_protocol->stop();
    }
    // A peer that never identifies itself must not hold a line for ever.
    QTimer identification;
    // An outgoing connection gets no timer: its name is set at once above.
    if (m_direction == Incoming) {
        identification.setSingleShot(true);
        connect(&identification, &QTimer::timeout, &identification, [this] { closeIfUnidentified(); });
        identification.start(LinkNetSettings::identifyTimeout());
    }
    // Runs until the protocol's finished quits the loop; the timer lives on the stack and ends
    // with this call.
    exec();
}

void CIpThread::closeIfUnidentified()
{
    {
        QMutexLocker lock(&m_mutex);
        // An identified peer keeps its connection; the time-out does nothing then.
        if (!m_abonentName.isEmpty() || !m_protocol)
            return;
        m_protocol->stop();
    }
    // Goes through reportRefusal, which limits how often an address reaches the logs; a time-out
    // of 15000 ms shows as 15.
    m_server->reportRefusal(m_address,
                            QStringLiteral("Соединение с %1:%2 разорвано: абонент не представился за %3 с (connectionId: %4)")
                                .arg(m_address)
                                .arg(m_port)
                                .arg(LinkNetSettings::identifyTimeout() / 1000.0)
                                .arg(m_connectionId));
}

void CIpThread::remoteAbonentNameChanged(const QString& name)
{
    // True only for the first name: read-ahead and the incoming work-log line happen once, while a
    // later name again updates the state row and emits connected.
    const bool introducing = abonentName().isEmpty();
    setAbonentName(name);
    // Notes the channel's own idea of the peer's address, not m_address.
    m_server->noteIdentified(m_channel->peerAddress());
    if (m_direction == Incoming && introducing) {
        m_channel->limitReadAhead(false);
        workLog(label(), QStringLiteral("Входящее соединение от %1").arg(m_address));
    }
    emit m_server->connected(name, m_connectionId);
    const QString text = QStringLiteral("Установлено соединение с '%1'").arg(name);
    m_server->channelsState()->setChannelState(m_channelStateId, text);
    workLog(label(), text);
}

void CIpThread::finishConnection()
{
    // Read before the protocol is deleted below; called is empty only for an incoming peer that
    // never gave a name.
    const QString remote = m_protocol->remoteAbonentName();
    const bool useful = m_protocol->useful();
    const QString called = abonentName();
    Global::debug(Source,
                  QStringLiteral("Потеряно соединение с абонентом '%1' %2:%3").arg(remote, m_address).arg(m_port),
                  Global::TransportConnectsCategory);
    // An unidentified incoming end stays out of the work log; only an eviction is reported,
    // through reportRefusal.
    if (m_direction == Incoming && called.isEmpty())
        reportUnidentifiedEnd();
    else
        workLog(label(), QStringLiteral("Потеряно соединение с абонентом '%1'").arg(remote));
    // An outgoing call answered by a peer of another name (compared after Global::filteredName)
    // counts as a failed call to the called abonent, then ends as the remote's disconnection.
    if (m_direction == Outgoing && !remote.isEmpty() && Global::filteredName(remote) != Global::filteredName(called)) {
        emit m_server->notConnected(called);
        workLog(label(), QStringLiteral("Не удалось установить соединение с '%1'").arg(called));
    }
    // An incoming connection that never identified itself emitted no connected and so emits no
    // disconnected.
    if (!remote.isEmpty())
        emit m_server->disconnected(remote, m_connectionId, useful);
    else if (m_direction == Outgoing)
        emit m_server->disconnected(called, m_connectionId, useful);
    m_server->channelsState()->removeChannel(m_channelStateId);

    // Deleted under the lock so stop(), keepAlive() and waitingTurn() from the server's thread see
    // null, never a deleted protocol.
    QMutexLocker lock(&m_mutex);
    delete m_protocol;
    m_protocol = nullptr;
    m_channel = nullptr;
}

void CIpThread::reportUnidentifiedEnd()
{
    // A connection ended by the identification time-out was reported in closeIfUnidentified; one
    // that simply closed is not reported.
    if (!m_evicted)
        return;
    m_server->reportRefusal(m_address,
                            QStringLiteral("Соединение с %1:%2 разорвано, чтобы принять новое: абонент не представился, а "
                                           "свободных мест для входящих соединений нет (connectionId: %3)")
                                .arg(m_address)
                                .arg(m_port)
                                .arg(m_connectionId));
}
