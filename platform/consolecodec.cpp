/*
 * Names a fixed console code page, never asking the process's locale.
 */
#include "consolecodec.h"

namespace Platform {

QByteArray consoleCodecName()
{
    return QByteArrayLiteral("UTF-8");
}

} // namespace Platform
