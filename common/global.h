#pragma once

// Everything of the foundation that the rest of the system uses.
#include "_cfunctiondebug.h"
#include "csettings.h"
#include "globaldebug.h"
#include "globaldata.h"
#include "globalfiles.h"
#include "globalformat.h"
#include "globallevels.h"
#include "globalpaths.h"
