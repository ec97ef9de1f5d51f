#include "consolecodec.h"

#include <clocale>
#include <langinfo.h>

namespace Platform {

QByteArray consoleCodecName()
{
    return QByteArray(nl_langinfo(CODESET));
}

} // namespace Platform
