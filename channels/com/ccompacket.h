#pragma once

#include <QByteArray>
#include <QtGlobal>

// One frame of the serial link, shared by the modem and the dedicated-line channels.
// Layout on the line (multi-byte fields little-endian):
//   0x7C marker, quint8 type, quint8 number, quint16 data length L,
//   quint16 header check (crc16 of the 5 bytes before it),
//   L data bytes, and when L > 0 quint32 data check (crc32 of the 7 header bytes + data).
// A frame is 7 bytes when L = 0, else L + 11.
class CComPacket
{
public:
    enum Type : quint8 { Data = 0, Confirmation = 1, Disconnect = 2 };

    // The link never builds more data than this into one frame; a header announcing
    // more is taken for noise.
    static constexpr int MaxDataSize = 32758;
    static constexpr int HeaderSize = 7;
    static constexpr quint8 Marker = 0x7C;

    quint8 type = Data;
    quint8 number = 0;
    QByteArray data;
    QByteArray frame;
    qint64 sentAt = 0; // ms since the epoch of the last write; 0 = never written

    // Encodes type, number and data into frame.
    void makePacket();

    // What parse may spend on data checks, and what it dropped. A receiver gives the
    // scan a credit in proportion to the bytes that came, so that bytes shaped like
    // headers cost bounded work however they are made: a header whose data check
    // cannot be afforded is taken for noise, and a real frame so lost is sent again.
    struct Scan
    {
        qint64 checkCredit = -1;     // bytes the data checks may still cover; -1 unbounded
        qint64 droppedBytes = 0;     // taken out of the buffer without being a frame
        qint64 corruptedFrames = 0;  // headers that checked but whose data did not
    };

    // Takes the first valid frame out of buffer, together with every byte in front of
    // it. False when buffer holds no complete valid frame: then either a frame that has
    // begun is awaited (the bytes in front of its header dropped) or the scanned noise
    // is dropped, keeping the last 6 bytes, which may be the start of a frame. A Data
    // header announcing no data is taken for noise. Each byte is scanned once, however
    // the buffer is topped up between calls.
    bool parse(QByteArray& buffer, Scan* scan = nullptr);

    // The header check: a CRC-16 (0x1021, start 0xFFFF) whose table entries for bytes
    // of 0x80 and above come from the upper half of the CRC-32 table, as every peer
    // computes it. 0xFFFF for an empty range.
    static quint16 crc16(const char* bytes, int length);
    // The standard CRC-32 (as zlib's crc32); 0 for an empty range.
    static quint32 crc32(const char* bytes, int length);

private:
    // Takes the frame of frameSize bytes at the offset, and what lies in front of it.
    void take(QByteArray& buffer, int at, int frameSize, Scan& counts);
};
