#pragma once

#include <QByteArray>
#include <QString>

// Big-endian record fields written out byte by byte, so that the expected bytes of a
// stored record never come from the code under test.
namespace RecordBytes {

inline QByteArray int32(qint32 value)
{
    const quint32 v = quint32(value);
    QByteArray bytes;
    bytes.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
    return bytes;
}

inline QByteArray int8(qint8 value)
{
    return QByteArray(1, char(value));
}

inline QByteArray boolean(bool value)
{
    return QByteArray(1, value ? '\x01' : '\x00');
}

// Length in bytes, then UTF-16 big-endian; a null string is the length 0xFFFFFFFF alone.
inline QByteArray string(const QString& text)
{
    if (text.isNull())
        return int32(-1);
    QByteArray bytes = int32(text.size() * 2);
    for (const QChar c : text)
        bytes.append(char(c.unicode() >> 8)).append(char(c.unicode() & 0xFF));
    return bytes;
}

inline QByteArray bytes(const QByteArray& data)
{
    return data.isNull() ? int32(-1) : int32(data.size()) + data;
}

} // namespace RecordBytes
