#pragma once

#include "csingleapplicationcommand.h"

// Asks the addressed instances to close. No body.
class CSACommandClose : public CSingleApplicationCommand
{
public:
    CSACommandClose() : CSingleApplicationCommand(Close) {}
};
