/*
 * Serialises a SetSetting packet. The value is written with Qt's own QVariant writer but read back
 * through a reader that accepts only a fixed list of plain types. For those types it mirrors Qt's
 * layout: a quint32 type id, a qint8 null flag, then the value in its type's own form.
 */
#include "cpacketsetsetting.h"

#include "globaldata.h"

#include <QDate>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QStringList>
#include <QTime>

namespace {

template <typename T>
QVariant readValue(QDataStream& stream)
{
    // The value is value-initialised, so a read that runs short leaves a zero or an empty value,
    // and the stream's status tells the caller.
    T value {};
    stream >> value;
    return QVariant::fromValue(value);
}

QVariant readVariant(QDataStream& stream)
{
    quint32 type = 0;
    qint8 isNull = 0;
    // The null flag is read to keep the layout but is not used; the value that follows is read
    // whatever the flag says.
    stream >> type >> isNull;
    switch (type) {
    case QMetaType::UnknownType:
        return QVariant();
    case QMetaType::Bool:
        return readValue<bool>(stream);
    case QMetaType::Int:
        return readValue<qint32>(stream);
    case QMetaType::UInt:
        return readValue<quint32>(stream);
    case QMetaType::LongLong:
        return readValue<qint64>(stream);
    case QMetaType::ULongLong:
        return readValue<quint64>(stream);
    case QMetaType::Double:
        return readValue<double>(stream);
    case QMetaType::Float:
        return readValue<float>(stream);
    case QMetaType::QChar:
        return readValue<QChar>(stream);
    case QMetaType::QString:
        return readValue<QString>(stream);
    case QMetaType::QByteArray:
        return readValue<QByteArray>(stream);
    case QMetaType::QDate:
        return readValue<QDate>(stream);
    case QMetaType::QTime:
        return readValue<QTime>(stream);
    case QMetaType::QSize:
        return readValue<QSize>(stream);
    case QMetaType::QPoint:
        return readValue<QPoint>(stream);
    case QMetaType::QRect:
        return readValue<QRect>(stream);
    case QMetaType::QStringList: {
        QStringList list;
        // Text lists are read through Global::readList, not through Qt's list reader.
        Global::readList(stream, list);
        return list;
    }
    default:
        stream.setStatus(QDataStream::ReadCorruptData);
        return QVariant();
    }
}

} // namespace

void CPacketSetSetting::toDataStream(QDataStream& stream) const
{
    stream << ui << key << value;
}

void CPacketSetSetting::fromDataStream(QDataStream& stream)
{
    stream >> ui >> key;
    value = readVariant(stream);
}
