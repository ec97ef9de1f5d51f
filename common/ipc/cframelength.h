#pragma once

#include <QtGlobal>

// The length field in front of every frame of the system's protocols: a 32-bit
// big-endian body length. A length that no writer of the system makes (shorter than the
// packet type, or above the cap) is refused at once, so that no body of unbounded size
// is ever waited for; the stream cannot be followed past it.
class CFrameLength
{
public:
    enum Result {
        NeedMore, // the frame is not complete yet
        Frame,    // body holds the next frame's body
        BadLength // the stream cannot be followed any further; see badLength()
    };

    static const int FieldSize = 4;

    CFrameLength(qint32 minBodySize, qint32 maxBodySize);

    qint32 badLength() const { return m_badLength; }
    qint32 maxBodySize() const { return m_maxBodySize; }
    // Applies from the next length field on.
    void setMaxBodySize(qint32 maxBodySize) { m_maxBodySize = maxBodySize; }

protected:
    // Takes the field's FieldSize bytes: Frame when the length is acceptable (then in
    // m_length), else BadLength.
    Result accept(const char* field);
    void resetLength();

    qint32 m_length = -1; // -1 while the length field is awaited

private:
    qint32 m_minBodySize;
    qint32 m_maxBodySize;
    qint32 m_badLength = 0;
};
