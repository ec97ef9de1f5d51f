#pragma once

#include "globallevels.h"

#include <QHash>
#include <QMutex>
#include <QReadWriteLock>
#include <QSet>

#include <atomic>
#include <functional>

class CAbstractWorkingProtocol;
class CTransportIpcServer;

// What the connections of the transport daemon's IPC server share with it. Shared
// by pointer, so that a connection thread that outlives a server being destroyed
// finds the server gone instead of a dangling pointer.
//
// Thread: every operation may be called from any thread.
class CTransportIpcServerContext
{
public:
    explicit CTransportIpcServerContext(CTransportIpcServer* server)
        : m_server(server)
    {
    }

    // Runs f with the server while it exists (a signal emitted there reaches the
    // server's receivers).
    template <typename F>
    void withServer(F f)
    {
        QReadLocker lock(&m_lock);
        if (m_server)
            f(*m_server);
    }

    // Asks the channel state for its table, which reaches every accepted client.
    void requestChannelsTable()
    {
        QReadLocker lock(&m_lock);
        if (m_channelsTableRequest)
            m_channelsTableRequest();
    }

    void setChannelsTableRequest(std::function<void()> request)
    {
        QWriteLocker lock(&m_lock);
        m_channelsTableRequest = std::move(request);
    }

    // The server is going: nothing reaches it or the channel state any more.
    void detach()
    {
        QWriteLocker lock(&m_lock);
        m_server = nullptr;
        m_channelsTableRequest = nullptr;
    }

    // Clients that finished their hello, by connection id, with the levels their
    // account may write: those that hear a request about a message of such a level.
    void setAccepted(quint64 connectionId, int levels)
    {
        QMutexLocker lock(&m_acceptedLock);
        m_accepted.insert(connectionId, levels);
    }

    void setGone(quint64 connectionId)
    {
        QMutexLocker lock(&m_acceptedLock);
        m_accepted.remove(connectionId);
    }

    QSet<quint64> accepted(int level) const
    {
        QMutexLocker lock(&m_acceptedLock);
        QSet<quint64> connections;
        for (auto it = m_accepted.cbegin(); it != m_accepted.cend(); ++it) {
            if (Global::hasLevel(it.value(), level))
                connections.insert(it.key());
        }
        return connections;
    }

    std::atomic<quint64> nextConnectionId { 1 };
    std::atomic_int secrecyLevelCount { 4 }; // levels 0..count-1 are served
    std::atomic_int helloTimeout { 10000 };  // ms
    std::atomic_int connectionCount { 0 };   // protocol objects alive
    // The operator's work log, set before the start; may be null.
    std::atomic<CAbstractWorkingProtocol*> workingProtocol { nullptr };

private:
    Q_DISABLE_COPY(CTransportIpcServerContext)

    QReadWriteLock m_lock;
    CTransportIpcServer* m_server;
    std::function<void()> m_channelsTableRequest;
    mutable QMutex m_acceptedLock;
    QHash<quint64, int> m_accepted;
};
