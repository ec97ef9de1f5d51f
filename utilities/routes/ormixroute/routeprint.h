#pragma once

#include "croute.h"

#include <QByteArray>

// The text "ormixRoute print" writes: the IPv4 part of the Windows "route print"
// layout, which the route editor's model parses. UTF-8, every line ending in CR LF;
// the rule is 75 '=' characters; columns are right-aligned in the widths shown.
//
//   <rule>
//   IPv4 Route Table
//   <rule>
//   Active Routes:
//   Network Destination        Netmask          Gateway       Interface  Metric
//             0.0.0.0          0.0.0.0      192.168.1.1            eth0     100
//         10.1.0.0      255.255.0.0          On-link              lo       0
//   <rule>
//   Persistent Routes:
//     Network Address          Netmask  Gateway Address  Metric
//            10.0.0.0        255.0.0.0      192.168.1.1       1
//   <rule>
//   (empty line)
//
// The kernel's routes go under "Active Routes:" ("On-link" where there is no gateway);
// "Persistent Routes:" lists the persistent table, each line four fields (the metric
// "Default" when none was given), or the single line "  None" when the table is
// empty. What the model relies on: a line that begins with "IPv4 ", the rule above
// "Persistent Routes:", the rule followed by an empty line that closes the section,
// and persistent route lines of at least four fields separated by spaces.
namespace RoutePrint {

QByteArray format(const CRouteList& active, const CRouteList& persistent);

} // namespace RoutePrint
