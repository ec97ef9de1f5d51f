/*
 * Dedicated-line port model: converts the table, block size and keepConnection to and from a
 * ChannelDedicatedSettings record.
 */
#include "cdedicatedportsmodel.h"

#include "channeldedicatedsettings.h"
#include "channeltype.h"

CDedicatedPortsModel::CDedicatedPortsModel()
    : CSerialPortsModel(DedicatedChannelType)
{
}

QByteArray CDedicatedPortsModel::recordBytes() const
{
    ChannelDedicatedSettings settings;
    settings.ports = m_ports;
    settings.keepConnection = m_keepConnection;
    settings.blockSize = m_blockSize;
    return settings.toByteArray();
}

QString CDedicatedPortsModel::readRecord(const QByteArray& data)
{
    ChannelDedicatedSettings settings;
    // Seeding keeps the current values wherever fromByteArray leaves them unset. The fields are
    // copied even when an error is reported.
    settings.keepConnection = m_keepConnection;
    settings.blockSize = m_blockSize;
    const QString error = settings.fromByteArray(data);
    m_ports = settings.ports;
    m_keepConnection = settings.keepConnection;
    m_blockSize = settings.blockSize;
    return error;
}
