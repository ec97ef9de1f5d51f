/*
 * Checks each frame's length field against the bounds set at construction. An accepted length is
 * kept in m_length for the derived reader; a refused one is kept for badLength().
 */
#include "cframelength.h"

#include <QtEndian>

CFrameLength::CFrameLength(qint32 minBodySize, qint32 maxBodySize)
    : m_minBodySize(minBodySize)
    , m_maxBodySize(maxBodySize)
{
}

CFrameLength::Result CFrameLength::accept(const char* field)
{
    const qint32 length = qFromBigEndian<qint32>(field);
    if (length < m_minBodySize || length > m_maxBodySize) {
        m_badLength = length;
        return BadLength;
    }
    m_length = length;
    return Frame;
}

void CFrameLength::resetLength()
{
    m_length = -1;
    m_badLength = 0;
}
