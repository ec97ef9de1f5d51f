// The ormix notification plug-in: the blinking notification window for the operator's
// client program.
#include "cormixnotificationplugin.h"
#include "notificationpluginexports.h"

ORMIX_NOTIFICATION_PLUGIN(COrmixNotificationPlugin)
