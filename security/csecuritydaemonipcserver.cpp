#include "csecuritydaemonipcserver.h"

#include "global.h"

int CSecurityDaemonIpcServer::start()
{
    ORMIX_TRACE;
    Global::debug(QStringLiteral("CSecurityDaemonIpcServer"), QStringLiteral("Служба безопасности запущена"));
    return 0;
}

void CSecurityDaemonIpcServer::stop()
{
    ORMIX_TRACE;
    Global::debug(QStringLiteral("CSecurityDaemonIpcServer"), QStringLiteral("Служба безопасности остановлена"));
}
