#include "ctransport.h"

#include "global.h"

int CTransport::start()
{
    ORMIX_TRACE;
    Global::debug(QStringLiteral("CTransport"), QStringLiteral("Транспортная служба запущена"));
    return 0;
}

void CTransport::stop()
{
    ORMIX_TRACE;
    Global::debug(QStringLiteral("CTransport"), QStringLiteral("Транспортная служба остановлена"));
}
