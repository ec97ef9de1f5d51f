#pragma once

#include <QString>

// The help page of the route editor's windows.
inline QString routesHelpPage()
{
    return QStringLiteral("qthelp://ormix/help/ormixPaths.html");
}

// How long an add or a delete may run.
const int routeChangeTimeout = 30000;
