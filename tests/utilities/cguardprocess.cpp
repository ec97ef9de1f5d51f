/*
 * Starts the ormixGuard program of a test tree and waits until its IPC port accepts connections.
 * start() is writePorts() followed by launch(), and launch() can also be called alone to reuse the
 * ports written before. Standard error goes to a file in the tree that errors() reads back.
 * terminate() and stop() end the process, and the destructor calls stop().
 */
#include "cguardprocess.h"

#include "cprivateetc.h"
#include "freeport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTcpSocket>
#include <QThread>

CGuardProcess::~CGuardProcess()
{
    stop();
}

bool CGuardProcess::start(const QString& root, const QStringList& limits)
{
    writePorts(root);
    return launch(root, limits);
}

void CGuardProcess::writePorts(const QString& root)
{
    // The IPC port is kept in m_port for launch() to poll; the single-app port is only written.
    m_port = freePort();
    QSettings settings(root + QStringLiteral("/settings/settings.ini"), QSettings::IniFormat);
    settings.setValue(QStringLiteral("Ports/securityDaemonIpc"), m_port);
    settings.setValue(QStringLiteral("Ports/singleAppIpcPort"), freePort());
}

bool CGuardProcess::launch(const QString& root, const QStringList& limits, int timeoutMs)
{
    const QString program = root + QStringLiteral("/bin/ormixGuard");
    // A program already in bin/ is used as it is; otherwise the built one is copied there, and a
    // failed copy fails the launch.
    if (!QFile::exists(program) && !QFile::copy(QStringLiteral(ORMIX_GUARD_PROGRAM), program))
        return false;
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_errors = root + QStringLiteral("/ormixGuard.stderr");
    m_process.setStandardErrorFile(m_errors);
    QStringList command { program, QStringLiteral("dev") };
    if (!limits.isEmpty())
        command = QStringList { QStringLiteral("prlimit") } + limits + QStringList { QStringLiteral("--") } + command;
    if (m_etc)
        command = m_etc->command(command);
    m_process.start(command.first(), command.mid(1));
    if (!m_process.waitForStarted(5000))
        return false;
    QElapsedTimer clock;
    clock.start();
    // Checks every 50 ms; a process that exits before listening ends the wait at once with false.
    while (clock.elapsed() < timeoutMs && m_process.state() == QProcess::Running) {
        if (isListening(m_port))
            return true;
        QThread::msleep(50);
    }
    return false;
}

QByteArray CGuardProcess::errors() const
{
    QFile file(m_errors);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int CGuardProcess::terminate(int timeoutMs)
{
    bool ended = m_process.state() == QProcess::NotRunning;
    if (!ended) {
        m_process.terminate();
        ended = m_process.waitForFinished(timeoutMs);
    }
    // A crash and a time-out both give -1; stop() then kills a daemon still running.
    const int code = ended && m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    stop();
    return code;
}

void CGuardProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    // SIGTERM first, then SIGKILL if the process has not ended after 5 s.
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}
