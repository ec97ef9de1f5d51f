#pragma once

#include <QByteArray>

// The code page console programs write their output in.
namespace Platform {

// The name of the locale's character set ("UTF-8" on a usual Debian system).
QByteArray consoleCodecName();

} // namespace Platform
