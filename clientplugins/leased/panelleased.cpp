// panelLeased: the dedicated line's settings panels for the operator's client program.
#include "cdedicatedchannelsettingsplugin.h"
#include "settingspanelexports.h"

ORMIX_SETTINGS_PANEL(CDedicatedChannelSettingsPlugin)
