/*
 * Reads and writes a new-input-message notice: version 2, then secrecy, id and folder. Reading
 * rejects any other version and an out-of-range secrecy.
 */
#include "ctasknewinputmessage.h"

#include <QDataStream>

namespace {

const qint32 PayloadVersion = 2;

} // namespace

CTaskNewInputMessage::CTaskNewInputMessage()
    : CTask(NewInputMessage)
{
}

void CTaskNewInputMessage::toDataStream(QDataStream& stream) const
{
    stream << PayloadVersion << qint32(secrecy) << messageId << folder;
}

QString CTaskNewInputMessage::fromDataStream(QDataStream& stream)
{
    const QString error = readPayloadVersion(
        stream, PayloadVersion, QStringLiteral("уведомления о новом входящем сообщении"));
    if (!error.isEmpty())
        return error;
    qint32 storedSecrecy = 0;
    // The order mirrors toDataStream. On a truncated stream secrecyError returns empty, and the
    // caller reports the early end.
    stream >> storedSecrecy >> messageId >> folder;
    secrecy = storedSecrecy;
    return secrecyError(stream, secrecy);
}
