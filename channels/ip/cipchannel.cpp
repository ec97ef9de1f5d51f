#include "cipchannel.h"

#include "abonentipsettings.h"
#include "cabstractchannelsstate.h"
#include "channeltype.h"
#include "cipthread.h"
#include "cpeerlogsummary.h"
#include "global.h"
#include "globaladdress.h"
#include "linknetsettings.h"

#include <QElapsedTimer>
#include <QHostInfo>
#include <QTcpSocket>

#include <algorithm>
#include <limits>

namespace {

const int DisconnectFlushTime = 100;
// What the socket takes from the system between two ticks until the protocol says how
// much its frame budget allows. Unbounded, it would take in the whole receive window
// of the loopback (tens of MiB) whenever a tick was slow, and keep it resident.
const qint64 ReadBufferSize = 4 << 20;
const qint64 GreetingReadBufferSize = 64 << 10;

// The addresses a call to the abonent reaches: a typed IPv4 address as typed (the
// resolver would read "010.0.0.1" as octal), anything else through the resolver.
QList<QHostAddress> callAddresses(const QString& address)
{
    QHostAddress typed;
    if (Global::parseIp4Address(address, &typed))
        return { typed };
    return QHostInfo::fromName(address).addresses();
}

} // namespace

CIpChannel::CIpChannel(QTcpSocket* socket, int channelStateId, CAbstractChannelsState* channelsState,
                       RefusalReport reportRefusal)
    : CChannel(IpChannelType)
    , m_socket(socket)
    , m_peerAddress(socket->peerAddress())
    , m_channelStateId(channelStateId)
    , m_channelsState(channelsState)
    , m_reportRefusal(std::move(reportRefusal))
    , m_readAhead(ReadBufferSize)
{
    applyReadAhead();
}

CIpChannel::~CIpChannel() = default;

void CIpChannel::disconnectFromAbonent()
{
    ORMIX_TRACE;
    m_socket->flush();
    // One wait writes one chunk; the whole queue gets the whole time.
    QElapsedTimer clock;
    clock.start();
    while (m_socket->bytesToWrite() > 0 && clock.elapsed() < DisconnectFlushTime) {
        if (!m_socket->waitForBytesWritten(int(DisconnectFlushTime - clock.elapsed())))
            break;
    }
    m_socket->disconnectFromHost();
}

bool CIpChannel::isConnected() const
{
    return m_socket->state() == QAbstractSocket::ConnectedState;
}

void CIpChannel::write(const QByteArray& data)
{
    m_channelsState->addChannelOutSpeed(m_channelStateId, data.size());
    if (Global::writeAll(m_socket.get(), data, 0))
        return;
    Global::debug(QStringLiteral("CIpChannel"),
                  QStringLiteral("Не удалось вовремя записать данные в сокет (%1). Соединение будет разорвано.")
                      .arg(m_socket->errorString()));
    m_socket->disconnectFromHost();
    m_socket->close();
}

QByteArray CIpChannel::read(int maxBytes)
{
    // QIODevice::read allocates what is asked for: a frame's announced length is asked
    // for, but only what came is taken.
    const qint64 wanted = qMin<qint64>(maxBytes, m_socket->bytesAvailable());
    if (wanted <= 0)
        return QByteArray();
    const QByteArray data = m_socket->read(wanted);
    if (!data.isEmpty())
        m_channelsState->addChannelInSpeed(m_channelStateId, data.size());
    return data;
}

QString CIpChannel::peerAddress() const
{
    return CIpThread::addressText(m_peerAddress);
}

void CIpChannel::setReadAhead(int bytes)
{
    m_readAhead = qMax(1, bytes);
    applyReadAhead();
}

void CIpChannel::limitReadAhead(bool limited)
{
    m_greeting = limited;
    applyReadAhead();
}

void CIpChannel::applyReadAhead()
{
    m_socket->setReadBufferSize(m_greeting ? qMin(m_readAhead, GreetingReadBufferSize) : m_readAhead);
}

int CIpChannel::freeWriteSpace() const
{
    const qint64 block = qint64(LinkNetSettings::channel().blockSizeKb) * 1024;
    const qint64 free = block - m_socket->bytesToWrite();
    return int(qMax<qint64>(free, std::numeric_limits<int>::min()));
}

QString CIpChannel::peerText() const
{
    return QStringLiteral("адрес %1").arg(peerAddress());
}

bool CIpChannel::mayBeAbonent(const QString& name, const QByteArray* abonentSettings) const
{
    AbonentIpSettings abonent;
    if (abonentSettings && abonent.fromByteArray(*abonentSettings).isEmpty()) {
        const QList<QHostAddress> addresses = callAddresses(abonent.address);
        if (std::any_of(addresses.begin(), addresses.end(), [this](const QHostAddress& address) {
                return address.isEqual(m_peerAddress, QHostAddress::TolerantConversion);
            }))
            return true;
    }
    if (m_reportRefusal) {
        const QString address = peerAddress();
        m_reportRefusal(address, QStringLiteral("Отказано в соединении с адреса %1, представившемся абонентом '%2': %3")
                                     .arg(address, CPeerLogSummary::peerText(name),
                                          abonentSettings ? QStringLiteral("адрес не совпадает с адресом абонента в настройках канала")
                                                          : QStringLiteral("в списке абонентов нет его настроек для этого канала")));
    }
    return false;
}
