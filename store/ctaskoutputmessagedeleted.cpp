/*
 * Reads and writes the deletion notice of an output message: version 2, the message id and the
 * list of receivers concerned.
 */
#include "ctaskoutputmessagedeleted.h"

#include "cmessage.h"
#include "storestream.h"

#include <QDataStream>

namespace {

const qint32 PayloadVersion = 2;

} // namespace

CTaskOutputMessageDeleted::CTaskOutputMessageDeleted()
    : CTask(OutputMessageDeleted)
{
}

void CTaskOutputMessageDeleted::toDataStream(QDataStream& stream) const
{
    stream << PayloadVersion << messageId << receivers;
}

QString CTaskOutputMessageDeleted::fromDataStream(QDataStream& stream)
{
    const QString error = readPayloadVersion(stream, PayloadVersion, QStringLiteral("удаления исходящего сообщения"));
    if (!error.isEmpty())
        return error;
    stream >> messageId;
    // The receiver list comes from peer bytes, so it is read with CMessage::MaxReceivers as its
    // bound rather than with the stream's own QStringList operator.
    receivers = StoreStream::readStringList(stream, CMessage::MaxReceivers);
    // There is no secrecy in this payload, so nothing is range-checked, and a short stream is left
    // for the caller.
    return QString();
}
