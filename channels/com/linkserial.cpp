// The exports of linkSerial, the modem channel plug-in library.
#include "channelpluginexports.h"
#include "ccomplugin.h"

ORMIX_CHANNEL_PLUGIN(CComPlugin)
