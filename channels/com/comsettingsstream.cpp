/*
 * Implements the helpers shared by the serial settings records: the version check, the bounding
 * and validation of block sizes, and the writing and reading of port lists one ComPortSettings
 * record at a time.
 */
#include "comsettingsstream.h"

namespace ComSettingsStream {

QString readVersion(QDataStream& in, qint32 expected)
{
    qint32 version = 0;
    in >> version;
    if (version == expected)
        return QString();
    return QStringLiteral("Версия настроек %1 не совпадает с текущей %2").arg(version).arg(expected);
}

QString damagedError()
{
    return QStringLiteral("Данные повреждены");
}

int boundedBlockSize(qint32 stored)
{
    // Clamps rather than rejects, so a stored 10 gives 32, a stored 100000 gives 4096, and a
    // negative value gives 32.
    return qBound(MinBlockSize, int(stored), MaxBlockSize);
}

QString checkBlockSize(int blockSize)
{
    if (blockSize >= MinBlockSize && blockSize <= MaxBlockSize)
        return QString();
    return QStringLiteral("Размер блока должен быть от %1 до %2 байт").arg(MinBlockSize).arg(MaxBlockSize);
}

void writePorts(QDataStream& out, const QList<ComPortSettings>& ports)
{
    for (const ComPortSettings& port : ports)
        port.write(out);
}

QList<ComPortSettings> readPorts(QDataStream& in, qint32 count)
{
    QList<ComPortSettings> ports;
    // The status is tested before each record, so once the stream fails no further record is read;
    // a count of zero or less skips the loop.
    for (qint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        ComPortSettings port;
        // A record that fails to read is dropped, and the failed status then ends the loop.
        if (port.read(in))
            ports.append(port);
    }
    return ports;
}

QString streamResult(const QDataStream& in)
{
    return in.status() == QDataStream::Ok ? QString() : damagedError();
}

} // namespace ComSettingsStream
