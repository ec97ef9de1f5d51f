/*
 * Builds, sends and reads the length-prefixed frames of the single-start commands, and decodes the
 * bodies of Hello and OtherInstance. toFrame lays out the header fields followed by the subclass's
 * toDataStream, and send pushes that frame within maxWriteTime. receive undoes the same steps: it
 * waits for a whole frame, picks the class through create from the type byte and lets
 * fromDataStream read the rest. A body that leaves the stream in any status other than Ok makes
 * the whole frame Dropped, so each body reader reports bad input by setting the stream's status.
 */
#include "csingleapplicationcommand.h"

#include "cipcpacket.h"
#include "csacommandactivate.h"
#include "csacommandclose.h"
#include "csacommandhello.h"
#include "csacommandotherinstance.h"
#include "csacommandversion.h"
#include "csettings.h"
#include "globaldebug.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QtEndian>

namespace {

// The smallest Hello body: two empty texts, the level and a null time.
const int MinHelloBodySize = 4 + 4 + 4 + 8 + 4 + 1;

} // namespace

int CSingleApplicationCommand::port()
{
    // The static is filled on the first call only, so the port stays fixed for the life of the
    // process, whatever the settings file says later; maxWriteTime below works the same way.
    static const int value = CSettings().intValue(QStringLiteral("Ports/singleAppIpcPort"), 18012, 1025, 65535);
    return value;
}

int CSingleApplicationCommand::maxWriteTime()
{
    static const int value = CSettings().intValue(QStringLiteral("Details/ipcSocketMaxWriteTime"), 1000, 100, 5000);
    return value;
}

std::unique_ptr<CSingleApplicationCommand> CSingleApplicationCommand::create(int type)
{
    switch (type) {
    case Version:
        return std::make_unique<CSACommandVersion>();
    case Hello:
        return std::make_unique<CSACommandHello>();
    case OtherInstance:
        return std::make_unique<CSACommandOtherInstance>();
    case Activate:
        return std::make_unique<CSACommandActivate>();
    case Close:
        return std::make_unique<CSACommandClose>();
    default:
        return nullptr;
    }
}

// The base writes and reads no body; a type that carries data overrides both.
void CSingleApplicationCommand::toDataStream(QDataStream&) const
{
}

void CSingleApplicationCommand::fromDataStream(QDataStream&)
{
}

QByteArray CSingleApplicationCommand::toFrame() const
{
    QByteArray body;
    QDataStream bodyStream(&body, QIODevice::WriteOnly);
    bodyStream.setVersion(CIpcPacket::StreamVersion);
    // This header order (qint8 type, qint32 source, qint32 target) must stay exactly as receive
    // reads it.
    bodyStream << qint8(m_type) << qint32(source) << qint32(target);
    toDataStream(bodyStream);
    QByteArray frame;
    QDataStream frameStream(&frame, QIODevice::WriteOnly);
    // Streaming the QByteArray puts its size first as a big-endian 32-bit count, which is the
    // prefix receive peeks at.
    frameStream << body;
    return frame;
}

void CSingleApplicationCommand::send(QTcpSocket* socket) const
{
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return;
    socket->write(toFrame());
    socket->flush();
    QElapsedTimer clock;
    clock.start();
    // Each wait gets only what is left of the limit: with a limit of 1000 ms and a first wait that
    // ends after 300 ms with bytes still queued, the next one waits at most 700 ms, so the whole
    // send stays within the limit.
    while (socket->bytesToWrite() > 0 && clock.elapsed() < maxWriteTime()) {
        if (!socket->waitForBytesWritten(int(maxWriteTime() - clock.elapsed())))
            break;
    }
}

CSingleApplicationCommand::ReadResult CSingleApplicationCommand::receive(QTcpSocket* socket,
                                                                          std::unique_ptr<CSingleApplicationCommand>* command)
{
    command->reset();
    if (socket->bytesAvailable() < 4)
        return Nothing;
    char header[4];
    // Peeking leaves the header in the socket, so an incomplete frame stays whole and a later
    // call, once more data has arrived, starts from the same place.
    if (socket->peek(header, 4) != 4)
        return Nothing;
    const qint32 length = qFromBigEndian<qint32>(header);
    // The length is checked before any waiting for the body, so a header announcing more than
    // MaxFrameSize fails at once.
    if (length < 0 || length > MaxFrameSize)
        return BadFrame;
    // A length of 10, for example, needs 14 bytes available: the 4-byte prefix plus the body.
    if (socket->bytesAvailable() < qint64(length) + 4)
        return Nothing;
    // From here on the frame is consumed, so a Dropped result below still leaves the socket at the
    // start of the next frame.
    socket->read(4);
    const QByteArray body = socket->read(length);
    QDataStream stream(body);
    stream.setVersion(CIpcPacket::StreamVersion);
    qint8 type = 0;
    qint32 source = 0;
    qint32 target = 0;
    stream >> type >> source >> target;
    std::unique_ptr<CSingleApplicationCommand> result = create(type);
    // An unknown type byte, such as 5, yields no object, and the frame is dropped.
    if (stream.status() != QDataStream::Ok || !result)
        return Dropped;
    result->source = source;
    result->target = target;
    result->fromDataStream(stream);
    if (stream.status() != QDataStream::Ok)
        return Dropped;
    *command = std::move(result);
    return Command;
}

void CSACommandHello::writeBody(QDataStream& stream) const
{
    stream << user << sid << secrecy << time;
}

void CSACommandHello::readBody(QDataStream& stream)
{
    stream >> user >> sid >> secrecy;
    qint64 julianDay = 0;
    quint32 milliseconds = 0;
    qint8 timeKind = 0;
    stream >> julianDay >> milliseconds >> timeKind;
    const QDate date = QDate::fromJulianDay(julianDay);
    // 86400000 is the number of milliseconds in a day; any count at or above it gives a null time
    // rather than one that wraps around.
    const QTime clock = milliseconds >= 86400000 ? QTime() : QTime::fromMSecsSinceStartOfDay(int(milliseconds));
    // Only local, UTC and fixed-offset times are read, and only the fixed-offset kind carries a
    // further qint32 of seconds. Any other kind, Qt::TimeZone among them, marks the stream
    // corrupt, which makes receive drop the frame.
    switch (timeKind) {
    case Qt::LocalTime:
        time = QDateTime(date, clock, Qt::LocalTime);
        break;
    case Qt::UTC:
        time = QDateTime(date, clock, Qt::UTC);
        break;
    case Qt::OffsetFromUTC: {
        qint32 offset = 0;
        stream >> offset;
        time = QDateTime(date, clock, Qt::OffsetFromUTC, offset);
        break;
    }
    default:
        time = QDateTime();
        stream.setStatus(QDataStream::ReadCorruptData);
        return;
    }
    // A time with neither a valid date nor a valid clock becomes a null QDateTime.
    if (!date.isValid() && !clock.isValid())
        time = QDateTime();
}

void CSACommandOtherInstance::toDataStream(QDataStream& stream) const
{
    // Each instance is written as a bare Hello body, with no type, source or target of its own.
    stream << qint32(instances.size());
    for (const auto& instance : instances)
        instance->writeBody(stream);
}

// The count is checked against what the frame can hold before anything is read.
void CSACommandOtherInstance::fromDataStream(QDataStream& stream)
{
    instances.clear();
    qint32 count = 0;
    stream >> count;
    const qint64 left = stream.device() ? stream.device()->bytesAvailable() : 0;
    // Every Hello body takes at least 25 bytes, so a count of 3 needs 75 bytes left in the frame;
    // a negative or larger count creates no object at all.
    if (count < 0 || qint64(count) * MinHelloBodySize > left) {
        stream.setStatus(QDataStream::ReadCorruptData);
        return;
    }
    // Reading stops at the first body that fails, and receive then drops the whole frame.
    for (qint32 i = 0; i < count && stream.status() == QDataStream::Ok; ++i) {
        auto instance = std::make_shared<CSACommandHello>();
        instance->readBody(stream);
        instances.append(instance);
    }
}

bool CSingleApplicationCommand::acceptsVersion(int version, const QString& source)
{
    Global::debug(source, QStringLiteral("Получена команда с версией протокола '%1'").arg(version),
                  Global::IpcSecurityDaemonCategory);
    if (version == ProtocolVersion)
        return true;
    // A mismatch is logged under category 0, not under the IPC category used by the first message.
    Global::debug(source,
                  QStringLiteral("Версия протокола '%1' не совпадает с ожидаемой '%2'. Разъединение.")
                      .arg(version)
                      .arg(int(ProtocolVersion)),
                  0);
    return false;
}
