#pragma once

// The local time zone of the process.
namespace Platform {

// Names the system's zone file in TZ when TZ is not set: glibc then reads the zone
// once, where without TZ it stats /etc/localtime at every local time, several times
// per log line. A zone changed on the machine reaches the process at its next start.
// Call first thing in main, before any thread runs.
void fixLocalTimeZone();

} // namespace Platform
