/*
 * Names the dedicated-line channel type and returns a new CDedicatedServer on each createServer()
 * call.
 */
#include "cdedicatedplugin.h"

#include "cdedicatedserver.h"
#include "channeltype.h"

int CDedicatedPlugin::type() const
{
    return DedicatedChannelType;
}

QString CDedicatedPlugin::name() const
{
    return QStringLiteral("Выделенный канал");
}

CChannelServer* CDedicatedPlugin::createServer()
{
    return new CDedicatedServer;
}
