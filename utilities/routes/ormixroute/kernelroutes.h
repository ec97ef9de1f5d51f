#pragma once

#include "croute.h"

// The kernel's main IPv4 routing table: read from /proc/net/route, changed with the
// ip command (an argument list, never a shell).
namespace KernelRoutes {

// The routes of the main table; empty when it cannot be read.
CRouteList active();

// Empty on success, else the error text with what ip said.
QString replace(const CRoute& route);
QString remove(const CRoute& route);

// False when the environment variable ORMIX_ROUTE_KERNEL is "off": the kernel is then
// neither changed nor asked to change, for tests that must leave the host alone.
bool changesEnabled();

} // namespace KernelRoutes
