/*
 * Modem port model: converts the table and block size to and from a ChannelComSettings record.
 */
#include "ccomportsmodel.h"

#include "channelcomsettings.h"
#include "channeltype.h"

CComPortsModel::CComPortsModel()
    : CSerialPortsModel(ModemChannelType)
{
}

QByteArray CComPortsModel::recordBytes() const
{
    ChannelComSettings settings;
    settings.ports = m_ports;
    settings.blockSize = m_blockSize;
    return settings.toByteArray();
}

QString CComPortsModel::readRecord(const QByteArray& data)
{
    ChannelComSettings settings;
    // Seeding keeps the current block size wherever fromByteArray leaves it unset. The ports are
    // copied even when an error is reported.
    settings.blockSize = m_blockSize;
    const QString error = settings.fromByteArray(data);
    m_ports = settings.ports;
    m_blockSize = settings.blockSize;
    return error;
}
