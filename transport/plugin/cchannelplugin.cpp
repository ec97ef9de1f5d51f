/*
 * Default retry-delay steps: 3590 s grows to 3600, not 3620, and 40 s shrinks to 30, not 10.
 */
#include "cchannelplugin.h"

#include <QtGlobal>

namespace {

const int ReconnectStep = 30;
const int MaxReconnectTimeout = 3600;
const int MinReconnectTimeout = 30;

} // namespace

void CChannelPlugin::increaseReconnectTimeout(int& seconds)
{
    seconds = qMin(seconds + ReconnectStep, MaxReconnectTimeout);
}

void CChannelPlugin::decreaseReconnectTimeout(int& seconds)
{
    seconds = qMax(seconds - ReconnectStep, MinReconnectTimeout);
}
