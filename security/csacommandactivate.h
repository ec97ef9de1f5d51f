#pragma once

#include "csingleapplicationcommand.h"

// Asks the addressed instances to come to the front. No body.
class CSACommandActivate : public CSingleApplicationCommand
{
public:
    CSACommandActivate() : CSingleApplicationCommand(Activate) {}
};
