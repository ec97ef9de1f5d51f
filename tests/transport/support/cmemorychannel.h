#pragma once

#include "cchannel.h"

#include <memory>
#include <utility>

class _CMemoryLine;

// One end of a line joined in memory to another end, for running protocols without a
// plug-in: what one end writes the other reads, in order. The two ends may live in
// two threads. The line can be cut, a byte can be corrupted on its way, bytes can be
// held back, and reads can be made to trickle.
class CMemoryChannel : public CChannel
{
public:
    // Two joined ends of a line of the given channel type; the caller owns both (a
    // protocol owns the end it runs over).
    static std::pair<CMemoryChannel*, CMemoryChannel*> makePair(int channelType = 1);

    ~CMemoryChannel() override;

    // Cuts the line: both ends are no longer connected. Bytes already on the way
    // can still be read.
    void disconnectFromAbonent() override;
    bool isConnected() const override;
    void write(const QByteArray& data) override;
    QByteArray read(int maxBytes) override;
    int freeWriteSpace() const override;
    // Only kept, for readAhead().
    void setReadAhead(int bytes) override { m_readAhead = bytes; }

    // Flips every bit of the byte at this offset of what this end writes from now.
    void corruptWrittenByte(qint64 offset);
    // Bytes this end writes from now reach the other end only after this many ms.
    void setWriteDelay(int milliseconds);
    // At most this many bytes per read at this end; 0 means no limit.
    void setReadChunk(int bytes);
    void setFreeWriteSpace(int bytes);

    // Everything this end has written.
    qint64 bytesWritten() const;
    // How often disconnectFromAbonent was called on this end.
    int disconnectCount() const;
    // What the protocol last allowed this end to read ahead; -1 before it said.
    int readAhead() const { return m_readAhead; }

private:
    CMemoryChannel(int channelType, std::shared_ptr<_CMemoryLine> line, int side);

    std::shared_ptr<_CMemoryLine> m_line;
    const int m_side;
    int m_readAhead = -1;
};
