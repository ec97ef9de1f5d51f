/*
 * Plug-in for the modem channel: its type code, its display name, and a new CComServer on each
 * createServer call.
 */
#include "ccomplugin.h"

#include "ccomserver.h"
#include "channeltype.h"

int CComPlugin::type() const
{
    return ModemChannelType;
}

QString CComPlugin::name() const
{
    return QStringLiteral("Коммутируемый канал");
}

CChannelServer* CComPlugin::createServer()
{
    return new CComServer;
}
