/*
 * Reads and writes an operator warning: version 1, then title and text. Both are free text, so
 * only the version is checked.
 */
#include "ctaskwarning.h"

#include <QDataStream>

namespace {

const qint32 PayloadVersion = 1;

} // namespace

CTaskWarning::CTaskWarning()
    : CTask(Warning)
{
}

void CTaskWarning::toDataStream(QDataStream& stream) const
{
    stream << PayloadVersion << title << text;
}

QString CTaskWarning::fromDataStream(QDataStream& stream)
{
    const QString error = readPayloadVersion(stream, PayloadVersion, QStringLiteral("уведомления об ошибке"));
    if (!error.isEmpty())
        return error;
    stream >> title >> text;
    return QString();
}
