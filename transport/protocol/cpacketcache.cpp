/*
 * Decodes frame bodies into one reusable packet object per type. The link layer's disconnect,
 * hash-check and ping packets exist from construction, and upper types are made by the factory the
 * first time they are seen, then kept in the map. decode reads the 16-bit type, finds or makes the
 * packet, and refills it from the rest of the stream, rejecting short or over-long payloads.
 * forget drops an upper type so that its next body builds a fresh object.
 */
#include "cpacketcache.h"

#include "cbasepacketdisconnect.h"
#include "cbasepackethashcheck.h"
#include "cbasepacketping.h"
#include "cpacketsfactory.h"

CPacketCache::CPacketCache()
{
    m_packets[CBasePacketDisconnect::Type] = std::make_unique<CBasePacketDisconnect>();
    m_packets[CBasePacketHashCheck::Type] = std::make_unique<CBasePacketHashCheck>();
    m_packets[CBasePacketPing::Type] = std::make_unique<CBasePacketPing>();
}

CPacketCache::~CPacketCache() = default;

void CPacketCache::setFactory(std::unique_ptr<CPacketsFactory> factory)
{
    m_factory = std::move(factory);
}

CPacketCache::Result CPacketCache::decode(const QByteArray& body, CPacket** packet, quint16* type)
{
    QDataStream stream(body);
    stream.setVersion(CPacket::StreamVersion);
    qint16 wireType = 0;
    // The type is read as a signed 16-bit value and cast back to unsigned, so the full range
    // 0..65535 is kept.
    stream >> wireType;
    if (stream.status() != QDataStream::Ok)
        return Malformed;
    *type = quint16(wireType);
    CPacket* cached = packetOfType(*type);
    if (!cached)
        return UnknownType;
    cached->fromDataStream(stream);
    // Bytes left over after the payload count as malformed, even when every field read well. On
    // failure *packet is not set, but the cached object may already hold partly read fields.
    if (stream.status() != QDataStream::Ok || !stream.atEnd())
        return Malformed;
    *packet = cached;
    return Decoded;
}

void CPacketCache::forget(quint16 type)
{
    // Link types are never dropped: their packets exist only from construction, and packetOfType
    // would not remake them from the factory.
    if (type >= CPacket::FirstUpperType)
        m_packets.erase(type);
}

CPacket* CPacketCache::packetOfType(quint16 type)
{
    const auto found = m_packets.find(type);
    if (found != m_packets.end())
        return found->second.get();
    // The link layer's own types never come from the upper factory.
    if (type < CPacket::FirstUpperType || !m_factory)
        return nullptr;
    std::unique_ptr<CPacket> made(m_factory->create(type));
    // A factory object whose type() differs from the one asked for is discarded, so each map key
    // matches its packet's own type.
    if (!made || made->type() != type)
        return nullptr;
    CPacket* result = made.get();
    m_packets[type] = std::move(made);
    return result;
}
