#include "cchildprocess.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

CChildProcess::CChildProcess(QObject* parent)
    : QProcess(parent)
    , m_parent(::getpid())
{
}

// In the child, between fork and exec: a test that ended before the request took hold
// is no longer the parent.
void CChildProcess::setupChildProcess()
{
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != m_parent)
        ::_exit(127);
}
