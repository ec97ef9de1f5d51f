#pragma once

#include <QString>

// The account the process runs under.
namespace Platform {

// Empty when the system does not tell it.
QString userName();
// The name of the account with the number; empty when there is none.
QString accountName(uint id);
// The account's number, as file owners are given.
uint userId();
bool isAdministrator();

} // namespace Platform
