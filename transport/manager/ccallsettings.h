#pragma once

#include <QtGlobal>

// The tunables of priorities and calling, read once per process at the first use; the
// queues take the units' priorities from them, the call scheduler everything else.
struct CCallSettings
{
    static const CCallSettings& instance();
    // The weight of a message priority (low, normal, high); 0 for any other number.
    int priorityWeight(int priority) const;

    qint64 smallSize;
    int low;
    int normal;
    int high;
    int small;
    int available;
    int notAvailable;
    int onlineActualTime; // seconds
    int saveInterval;     // ms
    int randomReconnect;  // seconds
    int uselessReconnect; // seconds
    int idleCallInterval; // seconds
    int refreshInterval;  // seconds
    // The calls of an abonent whose key was not confirmed: the first delay, doubled at
    // each refusal up to the longest call interval, seconds.
    int keyRefusedReconnect;
    int longestCallInterval;
};
