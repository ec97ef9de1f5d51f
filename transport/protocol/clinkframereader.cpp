/*
 * Reads one frame at a time from a channel: the length field first, then a reservation of that
 * many bytes in the receive budget, then the body over as many calls as it takes. A frame handed
 * out keeps its reservation until frameHandled(); reset() drops a partial frame together with its
 * reservation.
 */
#include "clinkframereader.h"

#include "cchannel.h"

CLinkFrameReader::CLinkFrameReader(qint32 maxBodySize, CReceiveBudget& budget)
    : CFrameLength(MinBodySize, maxBodySize)
    , m_reservation(budget)
{
}

CLinkFrameReader::Result CLinkFrameReader::read(CChannel& channel, QByteArray* body)
{
    if (m_length < 0) {
        setReadAhead(channel, CReceiveBudget::ShortFrame);
        const Result length = readLength(channel);
        if (length != Frame)
            return length;
    }
    // A reservation already held for this length from an earlier call that lacked bytes is not
    // taken again.
    if (m_reservation.held() != m_length && !m_reservation.take(m_length)) {
        channel.read(0); // a channel that works inside read() goes on working, and gives nothing
        return NeedMore;
    }
    const int missing = m_length - m_body.size();
    if (missing > 0) {
        setReadAhead(channel, qBound(CReceiveBudget::ShortFrame, missing, MaxReadAhead));
        const QByteArray chunk = channel.read(missing);
        if (m_body.isEmpty() && chunk.size() == m_length) {
            m_body = chunk; // the whole body at once: shared, not copied
        } else if (!chunk.isEmpty()) {
            // Capacity grows to at most twice what has arrived, capped at the frame length. For
            // example, with a 10,000,000-byte frame and 65,536 bytes received, 131,072 bytes are
            // reserved, not 10,000,000.
            const int held = m_body.size() + qMin(chunk.size(), missing);
            if (m_body.capacity() < held)
                m_body.reserve(int(qMin<qint64>(m_length, 2 * qint64(held))));
            m_body.append(chunk.constData(), qMin(chunk.size(), missing));
        }
        if (m_body.size() < m_length)
            return NeedMore;
    }
    *body = std::move(m_body);
    m_body = QByteArray();
    // -1 makes the next read begin with a length field; the reservation stays until
    // frameHandled().
    m_length = -1;
    return Frame;
}

void CLinkFrameReader::frameHandled()
{
    m_reservation.release();
}

CLinkFrameReader::Result CLinkFrameReader::readLength(CChannel& channel)
{
    m_lengthBytes.append(channel.read(FieldSize - m_lengthBytes.size()));
    if (m_lengthBytes.size() < FieldSize)
        return NeedMore;
    const Result length = accept(m_lengthBytes.constData());
    m_lengthBytes.clear();
    return length;
}

void CLinkFrameReader::setReadAhead(CChannel& channel, int bytes)
{
    if (bytes == m_readAhead)
        return;
    channel.setReadAhead(bytes);
    m_readAhead = bytes;
}

void CLinkFrameReader::reset()
{
    m_lengthBytes.clear();
    resetLength();
    m_body = QByteArray();
    m_reservation.release();
}
