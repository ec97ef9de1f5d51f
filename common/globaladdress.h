#pragma once

#include <QHostAddress>
#include <QString>

namespace Global {

// An IPv4 address as an operator types it: four decimal octets of one to three digits.
// "010" is ten, where the system's resolver (and QHostAddress) would read it as octal.
// False, leaving address alone, for anything else.
bool parseIp4Address(const QString& text, QHostAddress* address);

// How a dotted quad being typed stands, as the address and mask edits and the checks of
// an abonent's address take it: Invalid when no further typing mends it (a part above
// 255 or of four digits, a fifth part, anything but ASCII digits and dots; for an
// address, 255 as its first or last part), Intermediate while parts are missing.
enum class DottedQuadState { Invalid, Intermediate, Acceptable };
enum class DottedQuadKind { Address, Mask };
DottedQuadState dottedQuadState(const QString& text, DottedQuadKind kind);

} // namespace Global
