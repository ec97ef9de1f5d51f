#include "ccomplugin.h"

#include "ccomserver.h"

int CComPlugin::type() const
{
    return 2;
}

QString CComPlugin::name() const
{
    return QStringLiteral("Коммутируемый канал");
}

CChannelServer* CComPlugin::createServer()
{
    return new CComServer;
}
