#include "csecuritytestclient.h"

#include "cipcprotocol.h"
#include "cpacketipcsecurityhello.h"
#include "cpacketipcsecurityversion.h"
#include "cpacketresult.h"
#include "cpacketsecurityprotectrequest.h"
#include "cpacketsecurityprotectresponse.h"
#include "csecuritydaemonpacketsfactory.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QtEndian>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool makeFolderChain(const QString& path, int depth)
{
    const QByteArray top = QFile::encodeName(path);
    if (::mkdir(top.constData(), 0700) != 0)
        return false;
    int fd = ::open(top.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < depth && fd >= 0; ++level) {
        const int next = ::mkdirat(fd, "d", 0700) == 0 ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        ::close(fd);
        fd = next;
    }
    if (fd < 0)
        return false;
    const int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ::close(fd);
    return file >= 0 && ::close(file) == 0;
}

bool CSecurityTestClient::connectTo(quint16 port)
{
    m_socket.connectToHost(QHostAddress::LocalHost, port);
    return m_socket.waitForConnected(WaitMs);
}

void CSecurityTestClient::send(const CIpcPacket& packet)
{
    sendRaw(CIpcProtocol::toByteArray(packet));
}

void CSecurityTestClient::sendRaw(const QByteArray& frame)
{
    m_socket.write(frame);
    m_socket.flush();
}

void CSecurityTestClient::sendAndClose(const QByteArray& bytes)
{
    m_socket.write(bytes);
    while (m_socket.bytesToWrite() > 0 && m_socket.waitForBytesWritten(WaitMs)) {
    }
    m_socket.close();
}

std::unique_ptr<CIpcPacket> CSecurityTestClient::receive(int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (m_buffer.size() >= 4) {
            const quint32 length = qFromBigEndian<quint32>(m_buffer.constData());
            if (quint32(m_buffer.size()) >= length + 4) {
                const QByteArray body = m_buffer.mid(4, int(length));
                m_buffer.remove(0, int(length) + 4);
                QDataStream stream(body);
                stream.setVersion(CIpcPacket::StreamVersion);
                qint32 type = -1;
                stream >> type;
                std::unique_ptr<CIpcPacket> packet = CSecurityDaemonPacketsFactory().create(type);
                if (packet)
                    packet->fromDataStream(stream);
                return packet;
            }
        }
        if (clock.elapsed() > timeoutMs || m_socket.state() != QAbstractSocket::ConnectedState)
            return nullptr;
        QCoreApplication::processEvents();
        m_socket.waitForReadyRead(10);
        m_buffer += m_socket.readAll();
    }
}

bool CSecurityTestClient::waitForDisconnect(int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (m_socket.state() == QAbstractSocket::ConnectedState && clock.elapsed() < timeoutMs) {
        QCoreApplication::processEvents();
        m_socket.waitForReadyRead(10);
        m_buffer += m_socket.readAll();
    }
    return m_socket.state() != QAbstractSocket::ConnectedState;
}

bool CSecurityTestClient::handshake(const QString& launchDir, int settleMs)
{
    CPacketIpcSecurityVersion version;
    version.version = 7;
    send(version);
    std::unique_ptr<CIpcPacket> packet = receive();
    if (!packet || packet->type() != 0)
        return false;
    packet = receive();
    if (!packet || packet->type() != 12)
        return false;
    CPacketSecurityProtectResponse response;
    response.key = CIpcProtocol::protectHash(static_cast<CPacketSecurityProtectRequest*>(packet.get())->key);
    send(response);
    CPacketIpcSecurityHello hello;
    hello.clientName = QStringLiteral("test");
    hello.launchDir = launchDir;
    send(hello);
    return !waitForDisconnect(settleMs);
}

QString CSecurityTestClient::request(const CIpcPacket& packet, int timeoutMs)
{
    send(packet);
    const std::unique_ptr<CIpcPacket> result = receive(timeoutMs);
    if (!result || result->type() != 2)
        return QStringLiteral("<no answer>");
    return static_cast<CPacketResult*>(result.get())->error;
}
