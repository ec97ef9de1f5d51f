#pragma once

#include <QProcess>

#include <sys/types.h>

// A process a test starts that never outlives the test: the kernel kills it when the
// test's process ends in any way, a failed check, an abort, a sanitizer report or the
// SIGKILL of a time-out (QProcess itself kills it only when the object goes). Lost when
// the child changes its account (setpriv): such a child needs its own end.
//
// Thread: as QProcess; started from the thread that lives as long as the test, the
// main one (the kernel watches the thread that started the child).
class CChildProcess : public QProcess
{
    Q_OBJECT

public:
    explicit CChildProcess(QObject* parent = nullptr);

protected:
    void setupChildProcess() override;

private:
    Q_DISABLE_COPY(CChildProcess)

    const pid_t m_parent;
};
