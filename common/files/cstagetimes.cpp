/*
 * Sums the elapsed nanoseconds and call counts of each stage from every thread into atomic totals
 * shared by the process, and prints them as one stderr line when those totals are destroyed at
 * exit.
 */
#include "cstagetimes.h"

#include <atomic>
#include <cstdio>

namespace {

struct _CStageTotals
{
    std::atomic<qint64> nanoseconds[CStageTimes::StageCount] {};
    std::atomic<qint64> counts[CStageTimes::StageCount] {};

    ~_CStageTotals()
    {
        static const char* const names[CStageTimes::StageCount] = { "busy", "disk", "mutex", "journal" };
        std::fprintf(stderr, "stage times:");
        for (int stage = 0; stage < CStageTimes::StageCount; ++stage)
            std::fprintf(stderr, " %s %.1f %lld", names[stage], double(nanoseconds[stage]) / 1e6, qlonglong(counts[stage]));
        std::fprintf(stderr, "\n");
    }
};

_CStageTotals* totals()
{
    // Built on the first add, so a process that adds nothing prints no line.
    static _CStageTotals value;
    return &value;
}

} // namespace

bool CStageTimes::enabled()
{
    static const bool value = qEnvironmentVariableIsSet("ORMIX_STAGE_TIMES");
    return value;
}

void CStageTimes::add(Stage stage, qint64 nanoseconds)
{
    _CStageTotals* sums = totals();
    sums->nanoseconds[stage] += nanoseconds;
    ++sums->counts[stage];
}
