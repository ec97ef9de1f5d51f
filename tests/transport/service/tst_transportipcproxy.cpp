// Guards the notification proxy's creation: threads that ask for it first at the same
// moment all get one object.
#include "_ctransportipcproxy.h"

#include <QtTest>

#include <thread>
#include <vector>

class tst_TransportIpcProxy : public QObject
{
    Q_OBJECT

private slots:
    void concurrentFirstCallsShareOneObject();
};

void tst_TransportIpcProxy::concurrentFirstCallsShareOneObject()
{
    // Twenty rounds, each after deleteInstance, so every round makes the proxy anew; the go flag
    // keeps eight threads spinning until all are started, so their first calls to instance() meet
    // as closely as possible, and each must get the object instance() returns afterwards.
    for (int round = 0; round < 20; ++round) {
        _CTransportIpcProxy::deleteInstance();
        std::atomic<bool> go{false};
        std::vector<_CTransportIpcProxy*> seen(8, nullptr);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < seen.size(); ++i)
            threads.emplace_back([&, i] {
                while (!go)
                    std::this_thread::yield();
                seen[i] = _CTransportIpcProxy::instance();
            });
        go = true;
        for (std::thread& thread : threads)
            thread.join();
        for (_CTransportIpcProxy* proxy : seen)
            QCOMPARE(proxy, _CTransportIpcProxy::instance());
    }
    // Leaves no proxy behind for other code in the process.
    _CTransportIpcProxy::deleteInstance();
}

QTEST_GUILESS_MAIN(tst_TransportIpcProxy)
#include "tst_transportipcproxy.moc"
