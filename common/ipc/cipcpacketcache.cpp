/*
 * Decodes frame bodies into packets by reading the signed 32-bit type, then refilling the one
 * packet object kept for that type, which the factory makes on the first body of the type.
 */
#include "cipcpacketcache.h"

#include "cipcpacket.h"
#include "cipcpacketsfactory.h"

#include <QDataStream>

CIpcPacketCache::CIpcPacketCache(std::unique_ptr<CIpcPacketsFactory> factory)
    : m_factory(std::move(factory))
{
}

CIpcPacketCache::~CIpcPacketCache() = default;

CIpcPacketCache::Result CIpcPacketCache::decode(const QByteArray& body, CIpcPacket** packet, qint32* type)
{
    QDataStream stream(body);
    stream.setVersion(CIpcPacket::StreamVersion);
    stream >> *type;
    if (stream.status() != QDataStream::Ok)
        return Truncated;
    // operator[] inserts an empty slot for a type not seen before, so an unknown type's slot is
    // erased again and the map keeps only packets the factory made.
    std::unique_ptr<CIpcPacket>& cached = m_packets[*type];
    if (!cached && m_factory)
        cached = m_factory->create(*type);
    if (!cached) {
        m_packets.erase(*type);
        return UnknownType;
    }
    cached->fromDataStream(stream);
    if (stream.status() != QDataStream::Ok)
        return Truncated;
    *packet = cached.get();
    return Decoded;
}
