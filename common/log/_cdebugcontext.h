#pragma once

#include <QList>
#include <QMutex>

class QThread;

struct _CDebugThread
{
    QThread* thread = nullptr; // null marks a free entry
    int number = 0;
};

// A process's logging context: the numbered threads (for indentation) and the mutex
// that serialises every write to the log. A host lends it to each plug-in it loads.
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
