#include "cipcframereader.h"

#include <QIODevice>

CIpcFrameReader::CIpcFrameReader(qint32 maxBodySize)
    : CFrameLength(MinBodySize, maxBodySize)
{
}

CIpcFrameReader::Result CIpcFrameReader::read(QIODevice& device, QByteArray* body)
{
    if (m_length < 0) {
        char field[FieldSize];
        if (device.bytesAvailable() < qint64(sizeof field))
            return NeedMore;
        device.read(field, sizeof field);
        const Result length = accept(field);
        if (length != Frame)
            return length;
    }
    if (device.bytesAvailable() < m_length)
        return NeedMore;
    *body = device.read(m_length);
    m_length = -1;
    return Frame;
}
