#pragma once

#include "comportsettings.h"

// A port of the dedicated-line channel: the same record, the same bytes and the same
// equality as a modem channel's port. Two port lists are equal when they hold equal
// records in the same order.
using DedicatedPortSettings = ComPortSettings;
