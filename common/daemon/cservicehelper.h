#pragma once

#include <QMutex>
#include <QObject>
#include <QString>

#include <functional>

namespace Platform {
enum class ControlEvent;
}

// Ties a daemon to the service manager: made only in service mode, one per process.
// It tells the manager when the daemon runs and when it stops, and turns the
// manager's stop request into stoped(), emitted on the control thread, and then calls
// quit, which ends the event loop.
class CServiceHelper : public QObject
{
    Q_OBJECT

signals:
    void started();
    void stoped();

public:
    // quit: called on the control thread after stoped(); it must be safe from any thread.
    CServiceHelper(const QString& serviceName, std::function<void()> quit);
    ~CServiceHelper() override;

    // Set when the process was not started as a service; the daemon must not run then.
    bool hasFailed() const { return m_failed; }

    // Reports the service running; called only after the daemon's start succeeded.
    void reportRunning();

private:
    Q_DISABLE_COPY(CServiceHelper)

    enum State { Starting, Running, Stopping };

    static bool control(Platform::ControlEvent event);
    void stopService();
    void report(const QByteArray& state);

    const QString m_serviceName;
    const std::function<void()> m_quit;
    bool m_failed = false;
    QMutex m_stateMutex;
    State m_state = Starting;
};
