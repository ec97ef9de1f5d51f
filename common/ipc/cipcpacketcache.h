#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <map>
#include <memory>

class CIpcPacket;
class CIpcPacketsFactory;

// Turns frame bodies into packets. Holds one packet object per type, made by the
// protocol's factory on the first frame of that type and refilled by every later one.
class CIpcPacketCache
{
public:
    enum Result {
        Decoded,
        UnknownType, // the factory does not know the type
        Truncated    // the body ended before the packet's fields, or they are corrupt
    };

    explicit CIpcPacketCache(std::unique_ptr<CIpcPacketsFactory> factory);
    ~CIpcPacketCache();

    // On Decoded, packet points at the cached packet, valid until the next body of
    // the same type. type is set whenever the body holds one.
    Result decode(const QByteArray& body, CIpcPacket** packet, qint32* type);

private:
    Q_DISABLE_COPY(CIpcPacketCache)

    std::unique_ptr<CIpcPacketsFactory> m_factory;
    std::map<qint32, std::unique_ptr<CIpcPacket>> m_packets;
};
