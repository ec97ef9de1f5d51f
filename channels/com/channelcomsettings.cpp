/*
 * Writes the modem channel's settings with QDataStream and reads them back, returning any error as
 * text.
 */
#include "channelcomsettings.h"

#include "comsettingsstream.h"

#include <QDataStream>

QByteArray ChannelComSettings::toByteArray() const
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << Version << qint32(ports.size()) << qint32(blockSize);
    ComSettingsStream::writePorts(out, ports);
    return bytes;
}

QString ChannelComSettings::fromByteArray(const QByteArray& bytes)
{
    ports.clear();
    QDataStream in(bytes);
    const QString versionError = ComSettingsStream::readVersion(in, Version);
    if (!versionError.isEmpty())
        return versionError;
    qint32 count = 0;
    qint32 storedBlockSize = 0;
    in >> count >> storedBlockSize;
    // The block size changes only when both counts were read intact; otherwise the earlier value
    // stays.
    if (in.status() == QDataStream::Ok)
        blockSize = ComSettingsStream::boundedBlockSize(storedBlockSize);
    // readPorts is given the stored count, and any damage it meets shows in the text from
    // streamResult.
    ports = ComSettingsStream::readPorts(in, count);
    return ComSettingsStream::streamResult(in);
}
