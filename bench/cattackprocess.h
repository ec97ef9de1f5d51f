#pragma once

#include <QProcess>
#include <QStringList>

// A benchmark's attack, run as a process of its own so that its sockets and memory are
// not counted with the measured side's. It is killed at end() or when the object goes.
class CAttackProcess
{
public:
    CAttackProcess(const QString& program, const QStringList& arguments)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedChannels);
        m_process.start(program, arguments);
        m_process.waitForStarted(5000);
    }
    ~CAttackProcess() { end(); }

    bool waitForFinished(int ms) { return m_process.waitForFinished(ms); }
    // For an attack that runs until its input ends and then reports.
    void finish(int ms)
    {
        m_process.closeWriteChannel();
        m_process.waitForFinished(ms);
        end();
    }
    void end()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(5000);
    }

private:
    Q_DISABLE_COPY(CAttackProcess)

    QProcess m_process;
};
