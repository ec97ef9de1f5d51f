#pragma once

#include <QByteArray>
#include <QtGlobal>

class CChannel;

// Cuts the frames of a connection between two transport daemons out of a channel's
// byte stream. A frame is a 32-bit big-endian body length and the body: the packet's
// 16-bit type and its payload. A length no writer of the system makes (shorter than
// the type, or above the cap) is reported at once, before any body is buffered.
//
// Each read asks the channel only for what the current frame still lacks, so bytes
// of the next frame stay in the channel. The body is allocated once, when its length
// has passed the cap.
class CLinkFrameReader
{
public:
    enum Result {
        NeedMore, // the frame is not complete yet
        Frame,    // body holds the next frame's body
        BadLength // the stream cannot be followed any further; see badLength()
    };

    static constexpr qint32 MinBodySize = 2;

    explicit CLinkFrameReader(qint32 maxBodySize);

    Result read(CChannel& channel, QByteArray* body);
    qint32 badLength() const { return m_badLength; }
    qint32 maxBodySize() const { return m_maxBodySize; }
    // Forgets a partial frame.
    void reset();

private:
    Result readLength(CChannel& channel);

    qint32 m_maxBodySize;
    QByteArray m_lengthBytes;
    qint32 m_length = -1; // -1 while the length field is awaited
    qint32 m_badLength = 0;
    QByteArray m_body;
};
