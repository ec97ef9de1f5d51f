/*
 * The thread's log peer is set for the scope's life, and the earlier peer is restored afterwards.
 */
#include "cthreadpeerscope.h"

#include "globaldebug.h"

CThreadPeerScope::CThreadPeerScope(const QString& peer)
    : m_before(Global::threadPeer())
{
    Global::setThreadPeer(peer);
}

CThreadPeerScope::~CThreadPeerScope()
{
    Global::setThreadPeer(m_before);
}
