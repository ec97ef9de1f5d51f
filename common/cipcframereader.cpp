/*
 * Rebuilds frames across calls: once the length field is read it is kept in m_length, so a later
 * call waits only for the body.
 */
#include "cipcframereader.h"

#include <QIODevice>
#include <QtEndian>

CIpcFrameReader::CIpcFrameReader(qint32 maxBodySize)
    : m_maxBodySize(maxBodySize)
{
}

CIpcFrameReader::Result CIpcFrameReader::read(QIODevice& device, QByteArray* body)
{
    if (m_length < 0) {
        uchar field[4];
        if (device.bytesAvailable() < qint64(sizeof field))
            return NeedMore;
        device.read(reinterpret_cast<char*>(field), sizeof field);
        const qint32 length = qFromBigEndian<qint32>(field);
        // The four length bytes are consumed already and m_length stays -1; only badLength() keeps
        // the rejected value.
        if (length < MinBodySize || length > m_maxBodySize) {
            m_badLength = length;
            return BadLength;
        }
        m_length = length;
    }
    if (device.bytesAvailable() < m_length)
        return NeedMore;
    *body = device.read(m_length);
    m_length = -1;
    return Frame;
}

void CIpcFrameReader::reset()
{
    m_length = -1;
    m_badLength = 0;
}
