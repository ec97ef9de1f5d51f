/*
 * Reads the calling and priority tunables from the settings once, derives the intervals that
 * depend on them, and maps a message priority to its weight.
 */
#include "ccallsettings.h"

#include "cmessage.h"
#include "csettings.h"

const CCallSettings& CCallSettings::instance()
{
    // A function-local static is initialised once, and C++ makes that first initialisation
    // thread-safe.
    static const CCallSettings settings = [] {
        CSettings s;
        CCallSettings c;
        c.smallSize = s.transportAbonentSmallSize();
        c.low = s.transportAbonentPriorityLow();
        c.normal = s.transportAbonentPriorityNormal();
        c.high = s.transportAbonentPriorityHigh();
        c.small = s.transportAbonentPrioritySmall();
        c.available = s.transportAbonentPriorityAvailable();
        c.notAvailable = s.intValue(QStringLiteral("Details/transportAbonentPriorityNotAvailable"), -13);
        c.onlineActualTime = s.transportAbonentOnlineActualTime();
        c.saveInterval = s.transportAbonentOnlineSaveInterval();
        c.randomReconnect = s.transportRandomReconnectTimeout();
        c.uselessReconnect = s.transportUselessReconnectTimeout();
        // Both intervals follow onlineActualTime: 300 gives 240 for idleCallInterval and 150 for
        // refreshInterval.
        c.idleCallInterval = int(0.8 * c.onlineActualTime);
        c.refreshInterval = c.onlineActualTime / 2;
        c.keyRefusedReconnect = s.intValue(QStringLiteral("Details/transportKeyRefusedReconnectTimeout"), 60, 1, 3600);
        // The cap is never below the first key delay, so the doubling never starts above its own
        // limit.
        c.longestCallInterval = qMax(c.idleCallInterval, c.keyRefusedReconnect);
        return c;
    }();
    return settings;
}

int CCallSettings::priorityWeight(int priority) const
{
    switch (priority) {
    case CMessage::PriorityLow:
        return low;
    case CMessage::PriorityNormal:
        return normal;
    case CMessage::PriorityHigh:
        return high;
    default:
        // Any other priority number adds no weight.
        return 0;
    }
}
