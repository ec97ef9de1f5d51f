/*
 * Reads and writes the auto-deletion notice: version 2, then message id and secrecy. Reading and
 * writing must keep the same field order, and a change to either needs a new PayloadVersion.
 */
#include "ctaskoutputmessageautodeleted.h"

#include <QDataStream>

namespace {

const qint32 PayloadVersion = 2;

} // namespace

CTaskOutputMessageAutoDeleted::CTaskOutputMessageAutoDeleted()
    : CTask(OutputMessageAutoDeleted)
{
}

void CTaskOutputMessageAutoDeleted::toDataStream(QDataStream& stream) const
{
    stream << PayloadVersion << messageId << qint32(secrecy);
}

QString CTaskOutputMessageAutoDeleted::fromDataStream(QDataStream& stream)
{
    const QString error = readPayloadVersion(
        stream, PayloadVersion, QStringLiteral("уведомления об автоматическом удалении исходящего сообщения"));
    if (!error.isEmpty())
        return error;
    qint32 storedSecrecy = 0;
    // Secrecy goes through a fixed 32-bit value to match the qint32 that toDataStream writes. The
    // range check then runs on the converted int.
    stream >> messageId >> storedSecrecy;
    secrecy = storedSecrecy;
    return secrecyError(stream, secrecy);
}
