#pragma once

#include <QString>

// Within its scope the calling thread's log lines are about the peer (see
// Global::setThreadPeer); the peer before it holds again at its end. For handlers that
// log about one peer in a thread that serves many, as the main thread does for each
// connection's start and end.
class CThreadPeerScope
{
public:
    explicit CThreadPeerScope(const QString& peer);
    ~CThreadPeerScope();

private:
    Q_DISABLE_COPY(CThreadPeerScope)

    const QString m_before;
};
