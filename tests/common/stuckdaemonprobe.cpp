// A daemon for the tests of the start-up road. Started, it leaves "started" beside
// itself and runs a worker thread that ends at the stop, or, with "stuck" among its
// arguments, goes on running after it. Its destructor leaves "destroyed" there, once
// the worker has ended.
#include "daemon.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include <atomic>
#include <memory>

namespace {

void leaveMarker(const QString& name)
{
    QFile marker(QCoreApplication::applicationDirPath() + QLatin1Char('/') + name);
    marker.open(QIODevice::WriteOnly);
}

class _CProbeDaemon : public CAbstractDaemon
{
public:
    ~_CProbeDaemon() override
    {
        if (m_worker)
            m_worker->wait();
        leaveMarker(QStringLiteral("destroyed"));
    }

    int start() override
    {
        const bool stuck = QCoreApplication::arguments().contains(QStringLiteral("stuck"));
        m_worker.reset(QThread::create([this, stuck] {
            while (!m_stopRequested || stuck)
                QThread::msleep(10);
        }));
        m_worker->start();
        leaveMarker(QStringLiteral("started"));
        return 0;
    }

    void stop() override
    {
        m_stopRequested = true;
        m_worker->wait(500);
    }

    QStringList runningThreads() const override
    {
        return m_worker->isRunning() ? QStringList { QStringLiteral("probe worker") } : QStringList();
    }

private:
    std::unique_ptr<QThread> m_worker;
    std::atomic_bool m_stopRequested { false };
};

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    return daemonExec<_CProbeDaemon>(&application);
}
