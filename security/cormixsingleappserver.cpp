#include "cormixsingleappserver.h"

#include "csacommandhello.h"
#include "csacommandotherinstance.h"
#include "csacommandversion.h"
#include "global.h"
#include "peeridentity.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

namespace {

const QString Source = QStringLiteral("COrmixSingleAppServer");

void log(const QString& text, int category = 3)
{
    Global::debug(Source, text, category);
}

} // namespace

COrmixSingleAppServer::COrmixSingleAppServer()
{
    connect(&m_server, &QTcpServer::newConnection, this, &COrmixSingleAppServer::newConnection);
}

COrmixSingleAppServer::~COrmixSingleAppServer()
{
    stop();
}

bool COrmixSingleAppServer::start()
{
    if (m_server.isListening() || m_server.listen(QHostAddress::LocalHost, quint16(CSingleApplicationCommand::port())))
        return true;
    log(QStringLiteral("Не удалось запустить локальный сервер на порту '%1' для защиты от повторного запуска. %2")
            .arg(CSingleApplicationCommand::port())
            .arg(m_server.errorString()),
        0);
    QTimer::singleShot(1000, this, &COrmixSingleAppServer::start);
    return false;
}

void COrmixSingleAppServer::stop()
{
    for (QTcpSocket* socket : qAsConst(m_connections)) {
        socket->flush();
        socket->waitForBytesWritten(CSingleApplicationCommand::maxWriteTime());
        socket->blockSignals(true);
        delete m_instances.take(socket);
        delete socket;
    }
    m_connections.clear();
    qDeleteAll(m_instances);
    m_instances.clear();
}

void COrmixSingleAppServer::newConnection()
{
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        log(QStringLiteral("Входящее подключение - index %1").arg(m_nextIndex));
        connect(socket, &QTcpSocket::readyRead, this, &COrmixSingleAppServer::connectionReadyRead);
        connect(socket, &QTcpSocket::disconnected, this, &COrmixSingleAppServer::connectionDisconnected);
        m_connections.append(socket);
        auto* info = new SingleAppInstanceInfo;
        info->index = m_nextIndex++;
        if (!Platform::tcpSocketOwner(socket->peerAddress().toIPv4Address(), socket->peerPort(),
                                      socket->localAddress().toIPv4Address(), socket->localPort(), &info->userId))
            log(QStringLiteral("Не удалось определить пользователя подключения index %1").arg(info->index), 0);
        m_instances.insert(socket, info);
        CSACommandVersion version;
        version.version = CSingleApplicationCommand::ProtocolVersion;
        version.source = 0;
        version.target = info->index;
        version.send(socket);
    }
}

void COrmixSingleAppServer::connectionDisconnected()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (!socket)
        return;
    m_connections.removeAll(socket);
    SingleAppInstanceInfo* info = m_instances.take(socket);
    log(QStringLiteral("Отключился сокет - index %1").arg(info ? info->index : -3));
    delete info;
    socket->deleteLater();
}

void COrmixSingleAppServer::connectionReadyRead()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (!socket)
        return;
    for (;;) {
        std::unique_ptr<CSingleApplicationCommand> command;
        const CSingleApplicationCommand::ReadResult result = CSingleApplicationCommand::receive(socket, &command);
        if (result == CSingleApplicationCommand::Nothing)
            return;
        if (result == CSingleApplicationCommand::BadFrame) {
            log(QStringLiteral("Недопустимая длина команды от подключения index %1. Разъединение.")
                    .arg(m_instances.contains(socket) ? m_instances.value(socket)->index : -3),
                0);
            socket->disconnectFromHost();
            return;
        }
        if (!command)
            continue;
        if (SingleAppInstanceInfo* info = m_instances.value(socket))
            command->source = info->index;
        processCommand(socket, *command);
        if (!m_connections.contains(socket))
            return;
    }
}

void COrmixSingleAppServer::processCommand(QTcpSocket* sender, CSingleApplicationCommand& command)
{
    if (command.target != 0) {
        relay(sender, command);
        return;
    }
    if (command.type() == CSingleApplicationCommand::Version) {
        if (!CSingleApplicationCommand::acceptsVersion(static_cast<CSACommandVersion&>(command).version, Source))
            sender->disconnectFromHost();
        return;
    }
    if (command.type() != CSingleApplicationCommand::Hello)
        return;
    const auto& hello = static_cast<CSACommandHello&>(command);
    log(QStringLiteral("Получена hello команда от пользователя '%1', секретность '%2', sid '%3', UTC время запуска '%4'")
            .arg(hello.user)
            .arg(hello.secrecy)
            .arg(hello.sid, hello.time.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz"))));
    SingleAppInstanceInfo* own = m_instances.value(sender);
    if (own) {
        own->user = hello.user;
        own->secrecy = hello.secrecy;
        own->sid = hello.sid;
        own->time = hello.time;
    }
    CSACommandOtherInstance others;
    for (auto entry = m_instances.cbegin(); entry != m_instances.cend(); ++entry) {
        if (entry.key() == sender)
            continue;
        auto element = std::make_shared<CSACommandHello>();
        element->user = entry.value()->user;
        element->sid = entry.value()->sid;
        element->secrecy = entry.value()->secrecy;
        element->time = entry.value()->time;
        others.instances.append(element);
    }
    log(QStringLiteral("Отправка сведений о других %1 шт. экземплярах приложения").arg(others.instances.size()));
    others.send(sender);
}

// Only to connections of the sender's own account.
void COrmixSingleAppServer::relay(QTcpSocket* sender, const CSingleApplicationCommand& command)
{
    const SingleAppInstanceInfo* from = m_instances.value(sender);
    if (!from || from->userId == uint(-1))
        return;
    for (QTcpSocket* socket : qAsConst(m_connections)) {
        const SingleAppInstanceInfo* to = m_instances.value(socket);
        if (socket == sender || !to || to->userId != from->userId)
            continue;
        if (command.target < 0 || command.target == to->index)
            command.send(socket);
    }
}
