#pragma once

#include <QByteArray>

// The code page console programs write their output in.
namespace Platform {

// "UTF-8", whatever the locale: the route command ormixRoute writes its texts so, also
// under LC_ALL=C, where the locale's own character set would be ASCII.
QByteArray consoleCodecName();

} // namespace Platform
