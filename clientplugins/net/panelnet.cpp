// panelNet: the IP channel's settings panels for the operator's client program.
#include "cipchannelplugin.h"
#include "settingspanelexports.h"

ORMIX_SETTINGS_PANEL(CIPChannelPlugin)
