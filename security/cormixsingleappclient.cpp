/*
 * Keeps one connection to the single-start hub on the local host, so the hub knows of this
 * instance and can pass it commands. start connects and waits up to connectTimeout ms, then
 * refuses a listener that CIpcDaemonIdentity reports as foreign, and sends Version. The hub's own
 * Version is answered with a hello carrying the user, level and start time taken at construction.
 * Activate and Close become signals, and OtherInstance is only logged. A failed connect or a
 * refused listener schedules start again after reconnectTimeout, and a dropped link does so after
 * one second.
 */
#include "cormixsingleappclient.h"

#include "cipcdaemonidentity.h"
#include "csacommandhello.h"
#include "csacommandotherinstance.h"
#include "csacommandversion.h"
#include "global.h"

#include <QHostAddress>
#include <QTimer>

namespace {

// Tags this client's log lines, and tells acceptsVersion who is checking.
const QString Source = QStringLiteral("COrmixSingleAppClient");

void log(const QString& text, int category = 3)
{
    Global::debug(Source, text, category);
}

int connectTimeout()
{
    // Read once per process on the first call, so later changes to the setting apply only after a
    // restart; 1000 is the default, and 100 and 30000 are the bounds passed with it.
    static const int value = CSettings().intValue(QStringLiteral("Details/singleProtectConnectTimeout"), 1000, 100, 30000);
    return value;
}

int reconnectTimeout()
{
    static const int value = CSettings().intValue(QStringLiteral("Details/singleProtectReconnectTimeout"), 5000, 100, 60000);
    return value;
}

} // namespace

COrmixSingleAppClient::COrmixSingleAppClient(QObject* parent)
    : QObject(parent)
    , m_userName(Global::currentUserName())
    , m_secrecyLevel(Global::currentSecrecyLevel())
    , m_startTime(QDateTime::currentDateTimeUtc())
{
    connect(&m_socket, &QTcpSocket::readyRead, this, &COrmixSingleAppClient::readyRead);
    connect(&m_socket, &QTcpSocket::disconnected, this, &COrmixSingleAppClient::disconnected);
}

COrmixSingleAppClient::~COrmixSingleAppClient()
{
    // stop blocks the socket's signals, so tearing the object down does not reach disconnected and
    // schedule a start on a dying object.
    stop();
}

void COrmixSingleAppClient::sendCommand(CSingleApplicationCommand& command)
{
    command.send(&m_socket);
}

void COrmixSingleAppClient::start()
{
    // stop leaves the signals blocked; without this, a start after stop would never see readyRead
    // or disconnected.
    m_socket.blockSignals(false);
    m_socket.connectToHost(QHostAddress::LocalHost, quint16(CSingleApplicationCommand::port()));
    // Blocks the calling thread for up to connectTimeout ms; on failure it tries again after
    // reconnectTimeout (5000 ms by default) until a hub answers.
    if (!m_socket.waitForConnected(connectTimeout())) {
        m_socket.abort();
        QTimer::singleShot(reconnectTimeout(), this, &COrmixSingleAppClient::start);
        return;
    }
    // Only root's hub may tell this program what to do.
    const QString foreign = CIpcDaemonIdentity::foreignListener(m_socket.socketDescriptor());
    if (!foreign.isEmpty()) {
        log(QStringLiteral("Сервер защиты от повторного запуска на порту '%1' не принят: %2")
                .arg(CSingleApplicationCommand::port())
                .arg(foreign));
        // Aborting a connected socket emits disconnected, whose slot would schedule a second start
        // beside the one below; blocking signals keeps a single retry timer.
        m_socket.blockSignals(true);
        m_socket.abort();
        m_socket.blockSignals(false);
        QTimer::singleShot(reconnectTimeout(), this, &COrmixSingleAppClient::start);
        return;
    }
    log(QStringLiteral("Успешное подключение к серверу защиты от повторного запуска на порту '%1'").arg(CSingleApplicationCommand::port()));
    // Opens the handshake: the hub answers with its own Version, and processCommand replies to
    // that with hello.
    CSACommandVersion version;
    version.version = CSingleApplicationCommand::ProtocolVersion;
    version.target = 0;
    version.send(&m_socket);
}

void COrmixSingleAppClient::stop()
{
    m_socket.blockSignals(true);
    // disconnectFromHost can leave the socket closing while output is pending; abort then drops it
    // at once.
    m_socket.disconnectFromHost();
    if (m_socket.state() != QAbstractSocket::UnconnectedState)
        m_socket.abort();
}

void COrmixSingleAppClient::disconnected()
{
    log(QStringLiteral("Соединение разорвано"));
    // Fixed one-second retry, not reconnectTimeout; start then keeps retrying on its own if the
    // hub is still away.
    QTimer::singleShot(1000, this, &COrmixSingleAppClient::start);
}

void COrmixSingleAppClient::readyRead()
{
    // Drains every whole frame already buffered; Nothing means no complete frame is waiting.
    for (;;) {
        std::unique_ptr<CSingleApplicationCommand> command;
        const CSingleApplicationCommand::ReadResult result = CSingleApplicationCommand::receive(&m_socket, &command);
        if (result == CSingleApplicationCommand::Nothing)
            return;
        if (result == CSingleApplicationCommand::BadFrame) {
            // A malformed frame ends the link, and the disconnected slot then reconnects after one
            // second.
            m_socket.disconnectFromHost();
            return;
        }
        if (!command)
            continue;
        // Everything on this link comes from the hub, and index 0 is the hub's, whatever the frame
        // carried.
        command->source = 0;
        processCommand(*command);
        // processCommand may have dropped the link, for example over a refused version; reading
        // then stops.
        if (m_socket.state() != QAbstractSocket::ConnectedState)
            return;
    }
}

void COrmixSingleAppClient::processCommand(CSingleApplicationCommand& command)
{
    switch (command.type()) {
    case CSingleApplicationCommand::Version: {
        // A version the client does not accept closes the link, which leads to a reconnect one
        // second later.
        if (!CSingleApplicationCommand::acceptsVersion(static_cast<CSACommandVersion&>(command).version, Source)) {
            m_socket.disconnectFromHost();
            return;
        }
        log(QStringLiteral("Отправка hello пакета"));
        CSACommandHello hello;
        hello.target = 0;
        hello.user = m_userName;
        // The sid goes empty; the hub records the user and level of the account the kernel names,
        // not the ones this hello gives.
        hello.sid = QString();
        hello.secrecy = m_secrecyLevel;
        hello.time = m_startTime;
        hello.send(&m_socket);
        return;
    }
    case CSingleApplicationCommand::OtherInstance:
        log(QStringLiteral("Получена команда с %1 шт. другими экземплярами приложения")
                .arg(static_cast<CSACommandOtherInstance&>(command).instances.size()));
        return;
    case CSingleApplicationCommand::Activate:
        emit activateApp();
        return;
    case CSingleApplicationCommand::Close:
        emit closeApp();
        return;
    default:
        return;
    }
}
