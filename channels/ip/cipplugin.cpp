/*
 * Names the IP channel plug-in, creates its server, and steps the reconnect timeout up after a
 * failed call and down after a good one.
 */
#include "cipplugin.h"

#include "channeltype.h"
#include "cipserver.h"
#include "linknetsettings.h"

#include <algorithm>

int CIpPlugin::type() const
{
    return IpChannelType;
}

QString CIpPlugin::name() const
{
    return QStringLiteral("IP-канал");
}

CChannelServer* CIpPlugin::createServer()
{
    return new CIpServer;
}

void CIpPlugin::increaseReconnectTimeout(int& seconds)
{
    // Worked steps: 20 becomes 30, 30 becomes 60, 150 becomes 300, and 600 becomes 900.
    if (seconds < 30)
        seconds += 10;
    else if (seconds < 150)
        seconds += 30;
    else if (seconds < 600)
        seconds += 150;
    else
        seconds += 300;
    // The cap is applied after the step, so a step that goes past it is clipped to the cap.
    seconds = std::min(seconds, LinkNetSettings::maxReconnectTimeout());
}

void CIpPlugin::decreaseReconnectTimeout(int& seconds)
{
    const int floor = 10;
    // Worked steps: 15 becomes 10 because of the floor, 60 becomes 30, 300 becomes 150, and 900
    // becomes 600. Above 600 no floor applies.
    if (seconds <= 30)
        seconds = std::max(seconds - 10, floor);
    else if (seconds <= 150)
        seconds = std::max(seconds - 30, floor);
    else if (seconds <= 600)
        seconds = std::max(seconds - 150, floor);
    else
        seconds -= 300;
}
