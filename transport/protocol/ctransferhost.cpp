#include "ctransferhost.h"

#include "globaldebug.h"

void CTransferHost::log(const QString& text, int category)
{
    Global::debug(QStringLiteral("CTransportProtocol"), text, category);
}

void CTransferHost::report(const QString& text, int category, int workLogKind)
{
    log(text, category);
    workLog(workLogKind, text);
}
