/*
 * Creates the process-wide proxy lazily with double-checked locking. An acquire load returns an
 * existing object without locking, and creation and deletion happen under g_instanceMutex.
 */
#include "_ctransportipcproxy.h"

#include <QMutex>

#include <atomic>

namespace {

QMutex g_instanceMutex;
std::atomic<_CTransportIpcProxy*> g_instance{nullptr};

} // namespace

_CTransportIpcProxy* _CTransportIpcProxy::instance()
{
    _CTransportIpcProxy* proxy = g_instance.load(std::memory_order_acquire);
    if (proxy)
        return proxy;
    QMutexLocker lock(&g_instanceMutex);
    proxy = g_instance.load(std::memory_order_relaxed);
    if (!proxy) {
        proxy = new _CTransportIpcProxy;
        g_instance.store(proxy, std::memory_order_release);
    }
    return proxy;
}

void _CTransportIpcProxy::deleteInstance()
{
    QMutexLocker lock(&g_instanceMutex);
    delete g_instance.exchange(nullptr);
}
