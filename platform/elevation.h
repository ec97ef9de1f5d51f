#pragma once

#include <QString>

// Administrator rights of a desktop program: "elevated" is running as root; the
// elevated restart goes through pkexec, which asks for the password itself.
namespace Platform {

bool isElevated();

// Starts program again as root through pkexec, handing over DISPLAY and XAUTHORITY
// (pkexec clears the environment). Arguments, never a shell. False with the reason
// when pkexec is missing or cannot be started; whether the user then agrees is not
// known here.
bool startElevated(const QString& program, QString* error);

// Replaces the answer of isElevated: 1 elevated, 0 not, -1 the real test again.
// For tests; products never call it.
void setElevatedOverride(int elevated);

} // namespace Platform
