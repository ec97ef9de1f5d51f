/*
 * Writes the directions' log lines: each debug line goes under the protocol's own name, and
 * report() writes one text to the debug log, then the work log.
 */
#include "ctransferhost.h"

#include "cabstractmanagerowner.h"
#include "cthreadpeerscope.h"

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

void CTransferHost::reportMessage(const QString& text, bool toDebugLog)
{
    // An empty peer scope is held while both lines are written.
    const CThreadPeerScope whole { QString() };
    if (toDebugLog)
        log(text);
    workLog(CAbstractManagerOwner::WorkLogPlain, text);
}
