/*
 * Runs the client's watch command on a station's root as a child process and gathers its standard
 * output on demand; the destructor stops it.
 */
#include "cclientwatch.h"

#include "cworkstation.h"

namespace {

const int WatchTimeout = 20000;

} // namespace

CClientWatch::CClientWatch(const CWorkstation& station)
{
    m_process.start(station.path(QStringLiteral("bin/ormixClient")), { "--root", station.root(), "watch" });
}

CClientWatch::~CClientWatch()
{
    stop();
}

QString CClientWatch::output()
{
    m_output += QString::fromUtf8(m_process.readAllStandardOutput());
    return m_output;
}

bool CClientWatch::waitFor(const QString& text)
{
    return E2e::waitFor([&]() { return output().contains(text); }, WatchTimeout);
}

void CClientWatch::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000))
        m_process.kill();
    m_process.waitForFinished(5000);
    // Takes what was written before the end, so output() after stop() still has it.
    output();
}
