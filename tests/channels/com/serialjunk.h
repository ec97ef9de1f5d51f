#pragma once

#include "ccompacket.h"

#include <QByteArray>

namespace SerialJunk {

// Headers that check, each announcing the longest data, one every 8 bytes: the data of
// each is the headers behind it, and its data check fails. No frame is ever found in it.
inline QByteArray headerShapedJunk(int size)
{
    QByteArray header = QByteArray::fromHex("7c0001f67f");
    const quint16 check = CComPacket::crc16(header.constData(), 5);
    header.append(char(check & 0xFF)).append(char(check >> 8)).append('\0');
    QByteArray junk;
    junk.reserve(size + header.size());
    while (junk.size() < size)
        junk.append(header);
    return junk;
}

} // namespace SerialJunk
