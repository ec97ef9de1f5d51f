/*
 * Points TZ at the system zone file; the overwrite flag 0 leaves any TZ already set untouched.
 */
#include "localtimezone.h"

#include <cstdlib>

namespace Platform {

void fixLocalTimeZone()
{
    ::setenv("TZ", ":/etc/localtime", 0);
}

} // namespace Platform
