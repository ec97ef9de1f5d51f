/*
 * Chooses the line implementation by the name's prefix: a simulated line for the sim prefix,
 * otherwise one over QSerialPort.
 */
#include "cserialline.h"

#include "cqtserialline.h"
#include "csimserialline.h"

CSerialLine* CSerialLine::create(const QString& name, QObject* parent)
{
    if (name.startsWith(CSimSerialLine::Prefix))
        return new CSimSerialLine(name, parent);
    return new CQtSerialLine(name, parent);
}
