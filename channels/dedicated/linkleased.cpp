// The exports of linkLeased, the dedicated-line channel plug-in library.
#include "cdedicatedplugin.h"
#include "channelpluginexports.h"

ORMIX_CHANNEL_PLUGIN(CDedicatedPlugin)
