#pragma once

#include "csacommandhello.h"

#include <QList>

#include <memory>

// The hub's list of the other instances. Body: qint32 count, then count Hello bodies.
class CSACommandOtherInstance : public CSingleApplicationCommand
{
public:
    CSACommandOtherInstance() : CSingleApplicationCommand(OtherInstance) {}

    QList<std::shared_ptr<CSACommandHello>> instances;

protected:
    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;
};
