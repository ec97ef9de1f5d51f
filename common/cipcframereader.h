#pragma once

#include <QByteArray>
#include <QtGlobal>

class QIODevice;

// Cuts the frames of a local IPC connection out of its byte stream. A frame is a
// 32-bit big-endian body length and the body: the packet's 32-bit type and payload.
// A length that cannot come from a writer of the system (shorter than the type, or
// above the cap) is reported at once, so no body of unbounded size is waited for.
class CIpcFrameReader
{
public:
    enum Result {
        NeedMore, // no complete frame is buffered yet
        Frame,    // body holds the next frame's body
        BadLength // the stream cannot be followed any further; see badLength()
    };

    static const qint32 MinBodySize = 4;

    explicit CIpcFrameReader(qint32 maxBodySize);

    Result read(QIODevice& device, QByteArray* body);
    // Applies from the next length field on.
    void setMaxBodySize(qint32 maxBodySize) { m_maxBodySize = maxBodySize; }
    qint32 badLength() const { return m_badLength; }
    void reset();

private:
    qint32 m_maxBodySize;
    qint32 m_length = -1; // -1 while the length field is awaited
    qint32 m_badLength = 0;
};
