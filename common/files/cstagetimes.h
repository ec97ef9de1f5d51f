#pragma once

#include <QElapsedTimer>
#include <QtGlobal>

// Where a process spends its time, for the benchmarks: the time of a few stages summed
// over every thread, counted only when the environment variable ORMIX_STAGE_TIMES is
// set at the start, and written to stderr as one line when the process ends:
//   "stage times: busy <ms> <count> disk <ms> <count> mutex <ms> <count> journal <ms> <count>"
// Unset, a scope costs one check of a flag.
class CStageTimes
{
public:
    enum Stage {
        Busy,    // a connection's tick: its whole work, the stages below included
        Disk,    // a flush of a file or a folder to the disk
        Mutex,   // waiting for the daemon mutex
        Journal, // a blocking journal call, its flushes included
        StageCount
    };

    static bool enabled();
    static void add(Stage stage, qint64 nanoseconds);

    // Counts the time of its scope.
    class Scope
    {
    public:
        explicit Scope(Stage stage)
            : m_stage(stage)
        {
            if (enabled())
                m_timer.start();
        }
        ~Scope()
        {
            if (m_timer.isValid())
                add(m_stage, m_timer.nsecsElapsed());
        }

    private:
        Q_DISABLE_COPY(Scope)

        const Stage m_stage;
        QElapsedTimer m_timer;
    };
};
