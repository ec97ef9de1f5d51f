#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <map>
#include <memory>

class CPacket;
class CPacketsFactory;

// Turns frame bodies into packets for one connection. Holds one packet object per
// type: the three link packets from the start, the upper protocol's made by its
// factory on the first frame of their type and refilled by every later one.
class CPacketCache
{
public:
    enum Result {
        Decoded,
        UnknownType, // neither the link layer nor the factory knows the type
        Malformed    // the payload ended early, is corrupt, or has bytes left over
    };

    CPacketCache();
    ~CPacketCache();

    bool hasFactory() const { return bool(m_factory); }
    void setFactory(std::unique_ptr<CPacketsFactory> factory);

    // On Decoded, packet points at the cached packet, valid until the next body of
    // the same type. type is set whenever the body holds one.
    Result decode(const QByteArray& body, CPacket** packet, quint16* type);
    // Drops the cached packet of an upper type with what it holds; the next body of the
    // type makes a new one.
    void forget(quint16 type);

private:
    Q_DISABLE_COPY(CPacketCache)

    CPacket* packetOfType(quint16 type);

    std::unique_ptr<CPacketsFactory> m_factory;
    std::map<quint16, std::unique_ptr<CPacket>> m_packets;
};
