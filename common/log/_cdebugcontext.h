#pragma once

#include <QList>
#include <QMutex>
#include <QString>

class QThread;

struct _CDebugThread
{
    QThread* thread = nullptr; // null marks a free entry
    int number = 0;
    QString peer; // the remote peer the thread's lines are about, or empty
};

// A process's logging context: the numbered threads (for indentation, and the peer
// each works for) and the mutex that serialises every write to the log. A host lends
// it to each plug-in it loads, so a peer set by a plug-in's thread holds for the
// host's lines of that thread too.
class _CDebugContext
{
public:
    _CDebugContext() = default;
    ~_CDebugContext();

    QList<_CDebugThread*> threads;
    QMutex mutex;

private:
    Q_DISABLE_COPY(_CDebugContext)
};
