// The exports of linkNet, the IP channel plug-in library.
#include "channelpluginexports.h"
#include "cipplugin.h"

ORMIX_CHANNEL_PLUGIN(CIpPlugin)
