#include "useraccount.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace Platform {

QString userName()
{
    return accountName(geteuid());
}

QString accountName(uint id)
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd entry {};
    passwd* result = nullptr;
    if (getpwuid_r(uid_t(id), &entry, buffer.data(), buffer.size(), &result) != 0 || !result)
        return QString();
    return QString::fromLocal8Bit(result->pw_name);
}

uint userId()
{
    return geteuid();
}

bool isAdministrator()
{
    return geteuid() == 0;
}

} // namespace Platform
