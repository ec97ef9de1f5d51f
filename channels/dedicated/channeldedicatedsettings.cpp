/*
 * Turns the dedicated-line channel settings into bytes and back: the header fields go first, then
 * the port records through ComSettingsStream, which also checks the version and turns the stream
 * status into the error text.
 */
#include "channeldedicatedsettings.h"

#include "comsettingsstream.h"

#include <QDataStream>

QByteArray ChannelDedicatedSettings::toByteArray() const
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // The port count goes ahead of the records so that fromByteArray knows how many records
    // readPorts must take.
    out << Version << qint32(ports.size()) << keepConnection << qint32(blockSize);
    ComSettingsStream::writePorts(out, ports);
    return bytes;
}

QString ChannelDedicatedSettings::fromByteArray(const QByteArray& bytes)
{
    ports.clear();
    QDataStream in(bytes);
    const QString versionError = ComSettingsStream::readVersion(in, Version);
    if (!versionError.isEmpty())
        return versionError;
    qint32 count = 0;
    bool storedKeepConnection = false;
    qint32 storedBlockSize = 0;
    in >> count >> storedKeepConnection >> storedBlockSize;
    // The header fields replace the current ones only when all three were read whole; a short
    // header leaves keepConnection and blockSize as they were.
    if (in.status() == QDataStream::Ok) {
        keepConnection = storedKeepConnection;
        blockSize = ComSettingsStream::boundedBlockSize(storedBlockSize);
    }
    ports = ComSettingsStream::readPorts(in, count);
    return ComSettingsStream::streamResult(in);
}
