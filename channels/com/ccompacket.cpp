/*
 * Builds and recognises the link's frames. A table object filled at compile time serves both
 * checksums. makePacket writes the header, its CRC-16, the data and a CRC-32 over everything
 * before it into frame. parse scans a receive buffer for the first frame whose checks hold and
 * hands it to take, which fills type, number, data and frame and cuts the frame and all bytes
 * before it out of the buffer. Scan carries the check budget and the drop counters from call to
 * call.
 */
#include "ccompacket.h"

#include <array>

namespace {

// One entry of the reflected CRC-32 table: eight shift-and-xor steps on the index, low bit first.
constexpr quint32 crc32Entry(quint32 index)
{
    quint32 c = index;
    for (int bit = 0; bit < 8; ++bit)
        c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    return c;
}

// One entry of the MSB-first CRC-16 table: the index moves to the top byte of the register and is
// shifted out high bit first, and bits above 16 are cut off on return.
constexpr quint16 crc16Entry(quint32 index)
{
    quint32 c = index << 8;
    for (int bit = 0; bit < 8; ++bit)
        c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
    return quint16(c);
}

struct _CComTables
{
    std::array<quint32, 256> crc32{};
    // Entries 0..255 form the plain CRC-16 table; entries 256..511 are the alternate ones used for
    // input bytes of 0x80 and above.
    std::array<quint16, 512> crc16{};

    constexpr _CComTables()
    {
        for (quint32 i = 0; i < 256; ++i) {
            crc32[i] = crc32Entry(i);
            crc16[i] = crc16Entry(i);
        }
        for (quint32 k = 0; k < 128; ++k) {
            // Entry 256 + 2k takes the low half of crc32[128 + k] and entry 257 + 2k the high
            // half, so crc16[256] and crc16[257] are the two halves of crc32[128].
            crc16[256 + 2 * k] = quint16(crc32[128 + k] & 0xFFFF);
            crc16[257 + 2 * k] = quint16(crc32[128 + k] >> 16);
        }
    }
};

constexpr _CComTables Tables;

quint16 readLe16(const QByteArray& bytes, int at)
{
    return quint16(quint8(bytes[at]) | quint8(bytes[at + 1]) << 8);
}

quint32 readLe32(const QByteArray& bytes, int at)
{
    return quint32(readLe16(bytes, at)) | quint32(readLe16(bytes, at + 2)) << 16;
}

void appendLe(QByteArray& bytes, quint32 value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes.append(char((value >> (8 * i)) & 0xFF));
}

} // namespace

quint16 CComPacket::crc16(const char* bytes, int length)
{
    quint16 c = 0xFFFF;
    for (int i = 0; i < length; ++i) {
        const quint8 b = quint8(bytes[i]);
        const quint8 j = quint8(b ^ (c >> 8));
        // The input byte picks the table, not j: for b = 0x90 and c = 0xFFFF, j = 0x6F and the
        // entry used is crc16[256 + 0x6F].
        c = quint16(c << 8) ^ Tables.crc16[b < 0x80 ? j : 256 + j];
    }
    return c;
}

quint32 CComPacket::crc32(const char* bytes, int length)
{
    if (length < 1)
        return 0;
    quint32 c = 0xFFFFFFFFu;
    for (int i = 0; i < length; ++i)
        c = Tables.crc32[(c ^ quint8(bytes[i])) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void CComPacket::makePacket()
{
    frame.clear();
    frame.reserve(data.size() + HeaderSize + 4);
    frame.append(char(Marker));
    frame.append(char(type));
    frame.append(char(number));
    // The length field holds the 2 low bytes of data.size().
    appendLe(frame, quint32(data.size()), 2);
    // The header check covers marker, type, number and length, the 5 bytes appended so far.
    appendLe(frame, crc16(frame.constData(), 5), 2);
    // Without data the frame ends after the 7 header bytes and has no CRC-32.
    if (data.isEmpty())
        return;
    frame.append(data);
    // The CRC-32 covers the whole frame so far, including the header check.
    appendLe(frame, crc32(frame.constData(), frame.size()), 4);
}

bool CComPacket::parse(QByteArray& buffer, Scan* scan)
{
    Scan unbounded;
    // With a null scan there is no credit limit, and the counts are thrown away.
    Scan& counts = scan ? *scan : unbounded;
    const int size = buffer.size();
    // With fewer than 7 bytes nothing is scanned or removed.
    if (size < HeaderSize)
        return false;
    int p = 0;
    // p visits every offset at which a full header still fits.
    while (p <= size - HeaderSize) {
        if (quint8(buffer[p]) != Marker || crc16(buffer.constData() + p, 5) != readLe16(buffer, p + 5)) {
            ++p;
            continue;
        }
        const int length = readLe16(buffer, p + 3);
        // No sender builds an empty Data frame; taken, it would use up its number and
        // the real frame of that number would be dropped as a duplicate.
        if (length > MaxDataSize || (length == 0 && quint8(buffer[p + 1]) == Data)) {
            ++p;
            continue;
        }
        // A non-Data header with no data is a whole frame, e.g. a 7-byte Disconnect.
        if (length == 0) {
            take(buffer, p, HeaderSize, counts);
            return true;
        }
        // The frame is the header, the data and the 4-byte CRC-32: for length 100 it is 111 bytes.
        const int frameSize = HeaderSize + length + 4;
        if (size < p + frameSize) {
            // What lies in front of the header is noise whatever follows: scanned once.
            counts.droppedBytes += p;
            buffer.remove(0, p);
            return false;
        }
        const int checked = HeaderSize + length;
        // Under a bounded credit, a header whose header-plus-data bytes cannot be paid for is
        // passed over like noise, at no cost.
        if (counts.checkCredit >= 0 && counts.checkCredit < checked) {
            ++p;
            continue;
        }
        // The credit is charged before the check, whether the CRC then matches or not.
        if (counts.checkCredit >= 0)
            counts.checkCredit -= checked;
        if (crc32(buffer.constData() + p, checked) == readLe32(buffer, p + checked)) {
            take(buffer, p, frameSize, counts);
            return true;
        }
        ++counts.corruptedFrames;
        // After a failed data check the scan resumes 8 bytes on, past the header it has just
        // checked.
        p += 8;
    }
    // After a byte-by-byte scan p stops at size - 6: of 20 bytes, 14 are dropped and the last 6
    // wait for the next call.
    counts.droppedBytes += p;
    buffer.remove(0, p);
    return false;
}

void CComPacket::take(QByteArray& buffer, int at, int frameSize, Scan& counts)
{
    type = quint8(buffer[at + 1]);
    number = quint8(buffer[at + 2]);
    // A header-only frame has frameSize 7 and so no data.
    const int length = frameSize > HeaderSize ? frameSize - HeaderSize - 4 : 0;
    data = buffer.mid(at + HeaderSize, length);
    frame = buffer.mid(at, frameSize);
    // Bytes in front of the frame count as dropped; the frame itself does not.
    counts.droppedBytes += at;
    buffer.remove(0, at + frameSize);
}
