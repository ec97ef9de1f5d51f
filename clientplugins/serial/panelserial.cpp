// panelSerial: the modem channel's settings panels for the operator's client program.
#include "ccomchannelplugin.h"
#include "settingspanelexports.h"

ORMIX_SETTINGS_PANEL(CComChannelPlugin)
