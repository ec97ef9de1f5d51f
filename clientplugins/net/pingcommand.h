#pragma once

#include <QString>
#include <QStringList>

// The console ping of an abonent's address. The address comes from a stored record, so
// it is taken only as an IPv4 address or a plain host name, and handed to the terminal
// as one argument behind "--": no shell ever reads it.
namespace PingCommand {

QString program(); // "x-terminal-emulator"
// The terminal's arguments for a ping that runs until the operator stops it; empty
// when the address is neither an IPv4 address nor a host name.
QStringList arguments(const QString& address);

} // namespace PingCommand
