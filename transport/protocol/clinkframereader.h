#pragma once

#include "cframelength.h"
#include "creceivebudget.h"

#include <QByteArray>

class CChannel;

// Cuts the frames of a connection between two transport daemons out of a channel's
// byte stream. A frame is a 32-bit big-endian body length and the body: the packet's
// 16-bit type and its payload.
//
// Each read asks the channel only for what the current frame still lacks, so bytes
// of the next frame stay in the channel. A frame's length is reserved in the budget of
// received frames before its body is read: while it waits for room, nothing of it is
// read, and the channel is told to take in little ahead, so that its peer is held
// back. The channel reads ahead no more than the frame lacks (between 64 KiB and
// 4 MiB). The body grows with the bytes that arrived, at most to twice them, never by
// the length the peer announced: a peer that announces a long frame and sends little
// makes the reader hold little.
class CLinkFrameReader : public CFrameLength
{
public:
    static constexpr qint32 MinBodySize = 2;
    static constexpr qint32 MaxReadAhead = 4 << 20;

    // budget must outlive the reader.
    CLinkFrameReader(qint32 maxBodySize, CReceiveBudget& budget);

    Result read(CChannel& channel, QByteArray* body);
    // The frame last read has been handled: its share of the budget goes back.
    void frameHandled();
    // Forgets a partial frame and gives its share back.
    void reset();
    // Bytes held for the frame being read.
    qint64 reservedBytes() const { return m_body.capacity(); }
    // A frame waits for room in the budget; its body is not read meanwhile.
    bool waitingForRoom() const { return m_reservation.waiting(); }
    quint64 waitingTurn() const { return m_reservation.turn(); }

private:
    Result readLength(CChannel& channel);
    void setReadAhead(CChannel& channel, int bytes);

    QByteArray m_lengthBytes;
    QByteArray m_body;
    CReceiveBudget::Reservation m_reservation;
    int m_readAhead = -1; // what the channel was last told
};
