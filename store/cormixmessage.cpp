#include "cormixmessage.h"

#include "storestream.h"

#include <QDataStream>

namespace {

const qint32 PartVersion = 1;

} // namespace

COrmixMessage::COrmixMessage()
    : CMessage(1)
{
}

void COrmixMessage::toDataStream(QDataStream& stream) const
{
    stream << PartVersion << title << clientData << deadline;
}

QString COrmixMessage::fromDataStream(QDataStream& stream)
{
    qint32 version = 0;
    stream >> version;
    // A record that ends here is damaged, not of another version; the caller says so.
    if (stream.status() != QDataStream::Ok)
        return QString();
    if (version != PartVersion)
        return QStringLiteral("версия данных %1 отличается от ожидаемой %2").arg(version).arg(PartVersion);
    stream >> title >> clientData >> StoreStream::dateTime(deadline);
    return QString();
}
