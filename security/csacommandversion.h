/*
 * Carries the sender's protocol version as a single qint32 body, written and read in that one
 * field, and 0 until read.
 */
#pragma once

#include "csingleapplicationcommand.h"

// The sender's protocol version. Body: qint32 version.
class CSACommandVersion : public CSingleApplicationCommand
{
public:
    CSACommandVersion() : CSingleApplicationCommand(Version) {}

    qint32 version = 0;

protected:
    void toDataStream(QDataStream& stream) const override { stream << version; }
    void fromDataStream(QDataStream& stream) override { stream >> version; }
};
