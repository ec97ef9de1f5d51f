/*
 * Reads and writes the payload of a message-status task, the part that follows CTask's own header
 * in the byte form. Reading checks the payload version first, then reads the fields in write
 * order, then checks the secrecy range.
 */
#include "ctaskmessagestatus.h"

#include "storestream.h"

#include <QDataStream>

namespace {

const qint32 PayloadVersion = 4;

} // namespace

CTaskMessageStatus::CTaskMessageStatus()
    : CTask(MessageStatus)
{
}

void CTaskMessageStatus::toDataStream(QDataStream& stream) const
{
    stream << PayloadVersion << messageId << qint32(secrecy) << receiver << taskReceiver << dateTime << qint32(status)
           << details;
}

QString CTaskMessageStatus::fromDataStream(QDataStream& stream)
{
    const QString error = readPayloadVersion(stream, PayloadVersion, QStringLiteral("изменения статуса сообщения"));
    if (!error.isEmpty())
        return error;
    qint32 storedSecrecy = 0;
    qint32 storedStatus = 0;
    // Fields come back in exactly the order toDataStream writes them. The two ints go through
    // qint32 locals so that their width matches the written form.
    stream >> messageId >> storedSecrecy >> receiver >> taskReceiver >> StoreStream::dateTime(dateTime) >> storedStatus
        >> details;
    secrecy = storedSecrecy;
    status = storedStatus;
    return secrecyError(stream, secrecy);
}
