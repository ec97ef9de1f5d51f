#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QString>
#include <QStringList>

#include <limits>

// Writes record fields byte by byte the way the record layouts lay them out (big-endian
// integers, UTF-16BE texts behind a byte count, dates as Julian day, milliseconds and
// a time kind byte), so that golden bytes never come from the code under test.
class CRecordBytes
{
public:
    CRecordBytes& i8(qint8 value) { return raw(quint64(quint8(value)), 1); }
    CRecordBytes& boolean(bool value) { return raw(value ? 1 : 0, 1); }
    CRecordBytes& i32(qint32 value) { return raw(quint64(quint32(value)), 4); }
    CRecordBytes& u32(quint32 value) { return raw(value, 4); }
    CRecordBytes& i64(qint64 value) { return raw(quint64(value), 8); }

    CRecordBytes& str(const QString& text)
    {
        if (text.isNull())
            return u32(0xFFFFFFFF);
        u32(quint32(text.size() * 2));
        for (const QChar c : text)
            raw(c.unicode(), 2);
        return *this;
    }

    // Local time (kind byte 0) or UTC (1); an invalid value as Qt writes one.
    CRecordBytes& dateTime(const QDateTime& value)
    {
        if (!value.isValid())
            return i64(std::numeric_limits<qint64>::min()).u32(0xFFFFFFFF).i8(0);
        return i64(value.date().toJulianDay())
            .u32(quint32(value.time().msecsSinceStartOfDay()))
            .i8(value.timeSpec() == Qt::UTC ? 1 : 0);
    }

    CRecordBytes& list(const QStringList& texts)
    {
        u32(quint32(texts.size()));
        for (const QString& text : texts)
            str(text);
        return *this;
    }

    CRecordBytes& bytes(const QByteArray& data)
    {
        m_data.append(data);
        return *this;
    }

    // A byte array field: its length, then its bytes; a null array is the length
    // 0xFFFFFFFF alone.
    CRecordBytes& byteArray(const QByteArray& data)
    {
        if (data.isNull())
            return u32(0xFFFFFFFF);
        return u32(quint32(data.size())).bytes(data);
    }

    QByteArray data() const { return m_data; }
    QByteArray compressed() const { return qCompress(m_data); }

private:
    CRecordBytes& raw(quint64 value, int size)
    {
        for (int shift = (size - 1) * 8; shift >= 0; shift -= 8)
            m_data.append(char((value >> shift) & 0xFF));
        return *this;
    }

    QByteArray m_data;
};

// Puts bytes into a file as another process or a peer would.
inline bool writeRecordFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}
