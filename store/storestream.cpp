/*
 * Implements guarded readers for store records. The DateTimeField extractor parses Qt's QDateTime
 * layout itself and accepts only local, UTC, fixed-offset and zone kinds. readTimeZone reads the
 * zone part and fails on any name it cannot rebuild. checkVersion reads a record's header.
 * readStringList and readFlagMap read counted data, the latter through readEach, so a corrupt
 * count stops at the first stream error.
 */
#include "storestream.h"

#include "globaldata.h"

#include <QLocale>
#include <QTimeZone>

#include <algorithm>

namespace StoreStream {
namespace {

bool hasControlCharacter(const QString& text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.category() == QChar::Other_Control; });
}

// A zone as Qt writes it: its name, or "OffsetFromUtc" and the fields of a zone of a
// fixed offset. Only a name from the system's zone list reaches the system's zones.
QTimeZone readTimeZone(QDataStream& stream)
{
    QString name;
    stream >> name;
    // Qt writes a fixed-offset zone as this marker followed by the real id and its fields, and the
    // second read replaces name with that id.
    const bool fixedOffset = name == QLatin1String("OffsetFromUtc");
    qint32 offset = 0;
    QString displayName;
    QString abbreviation;
    qint32 country = 0;
    QString comment;
    if (fixedOffset)
        stream >> name >> offset >> displayName >> abbreviation >> country >> comment;
    // A control character in a name does not survive the next write: NUL ends the name
    // there, and "Europe/Moscow\0x" would come back as Moscow time.
    if (stream.status() != QDataStream::Ok || hasControlCharacter(name))
        return QTimeZone();
    const QByteArray id = name.toUtf8();
    // A listed name is always built from the system's own data, even when it came with offset
    // fields. Otherwise only fixed-offset fields may build a custom zone, and an unknown plain
    // name fails.
    if (QTimeZone::isTimeZoneIdAvailable(id))
        return QTimeZone(id);
    if (fixedOffset)
        return QTimeZone(id, offset, displayName, abbreviation, QLocale::Country(country), comment);
    return QTimeZone();
}

} // namespace

QDataStream& operator>>(QDataStream& stream, DateTimeField field)
{
    QDate date;
    QTime time;
    qint8 kind = 0;
    stream >> date >> time >> kind;
    // Cleared first, so every failure path leaves an invalid QDateTime instead of an earlier
    // value.
    field.value = QDateTime();
    if (stream.status() != QDataStream::Ok)
        return stream;
    switch (kind) {
    case Qt::LocalTime:
    case Qt::UTC:
        field.value = QDateTime(date, time, Qt::TimeSpec(kind));
        return stream;
    case Qt::OffsetFromUTC: {
        qint32 offset = 0;
        stream >> offset;
        field.value = QDateTime(date, time, Qt::OffsetFromUTC, offset);
        return stream;
    }
    case Qt::TimeZone: {
        const QTimeZone zone = readTimeZone(stream);
        if (zone.isValid()) {
            field.value = QDateTime(date, time, zone);
            return stream;
        }
        break;
    }
    default:
        break;
    }
    // Reached for an unknown kind byte or a zone that was refused, so callers that check the
    // status see the record as corrupt.
    stream.setStatus(QDataStream::ReadCorruptData);
    return stream;
}

QString checkVersion(QDataStream& stream, qint32 expected)
{
    qint32 version = 0;
    stream >> version;
    // On a stream cut short, version stays 0, so the message reports 0 as the found version.
    if (version != expected)
        return QStringLiteral("Версия файла %1 отличается от ожидаемой %2").arg(version).arg(expected);
    return QString();
}

QStringList readStringList(QDataStream& stream, quint32 maxCount)
{
    QStringList result;
    Global::readList(stream, result, maxCount);
    return result;
}

QMap<int, bool> readFlagMap(QDataStream& stream, QList<int>* setKeys)
{
    // A negative count reads nothing, and a huge one stops at the first failed read instead of
    // sizing anything.
    qint32 count = 0;
    stream >> count;
    QMap<int, bool> result;
    readEach(stream, count, [&] {
        qint32 key = 0;
        bool flag = false;
        stream >> key >> flag;
        // A pair cut short by the end of the stream is not inserted.
        if (stream.status() != QDataStream::Ok)
            return;
        result.insert(key, flag);
        if (flag && setKeys)
            setKeys->append(key);
    });
    return result;
}

void writeFlagMap(QDataStream& stream, const QMap<int, bool>& flags)
{
    // QMap iterates in ascending key order, which gives the layout readFlagMap documents.
    stream << qint32(flags.size());
    for (auto it = flags.cbegin(); it != flags.cend(); ++it)
        stream << qint32(it.key()) << it.value();
}

} // namespace StoreStream
