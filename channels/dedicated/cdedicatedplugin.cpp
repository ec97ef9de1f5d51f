#include "cdedicatedplugin.h"

#include "cdedicatedserver.h"

int CDedicatedPlugin::type() const
{
    return 3;
}

QString CDedicatedPlugin::name() const
{
    return QStringLiteral("Выделенный канал");
}

CChannelServer* CDedicatedPlugin::createServer()
{
    return new CDedicatedServer;
}
