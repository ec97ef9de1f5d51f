#pragma once

#include <QString>

// The account the process runs under.
namespace Platform {

// Empty when the system does not tell it.
QString userName();
bool isAdministrator();

} // namespace Platform
