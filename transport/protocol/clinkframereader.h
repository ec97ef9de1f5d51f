#pragma once

#include "cframelength.h"

#include <QByteArray>

class CChannel;

// Cuts the frames of a connection between two transport daemons out of a channel's
// byte stream. A frame is a 32-bit big-endian body length and the body: the packet's
// 16-bit type and its payload.
//
// Each read asks the channel only for what the current frame still lacks, so bytes
// of the next frame stay in the channel. The body grows with the bytes that arrived,
// at most to twice them, never by the length the peer announced: a peer that
// announces a long frame and sends little makes the reader hold little.
class CLinkFrameReader : public CFrameLength
{
public:
    static constexpr qint32 MinBodySize = 2;

    explicit CLinkFrameReader(qint32 maxBodySize);

    Result read(CChannel& channel, QByteArray* body);
    // Forgets a partial frame.
    void reset();
    // Bytes held for the frame being read.
    qint64 reservedBytes() const { return m_body.capacity(); }

private:
    Result readLength(CChannel& channel);

    QByteArray m_lengthBytes;
    QByteArray m_body;
};
