#pragma once

#include <QString>

// What the machine says of itself, for the system report.
namespace Platform {

struct MemoryStatus
{
    bool known = false;
    qint64 available = 0;
    qint64 total = 0;
};

QString processorName();
QString osProductName();
QString osBuildNumber();
QString osSystemRoot();
MemoryStatus memoryStatus();
qint64 uptimeMs();
// Whether count more descriptors could be opened now.
bool descriptorsAvailable(int count);

} // namespace Platform
