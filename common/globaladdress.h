#pragma once

#include <QHostAddress>
#include <QString>

namespace Global {

// An IPv4 address as an operator types it: four decimal octets of one to three digits.
// "010" is ten, where the system's resolver (and QHostAddress) would read it as octal.
// False, leaving address alone, for anything else.
bool parseIp4Address(const QString& text, QHostAddress* address);

} // namespace Global
