#pragma once

#include <QDataStream>
#include <QtGlobal>

// Base of every packet of a local IPC protocol. On the wire a packet is its signed
// 32-bit type followed by the payload its class writes.
//
// A packet object is made once per type and connection and refilled by every later
// frame of that type, so fromDataStream must set every field it owns. Packet readers
// never trust a count read from the stream to allocate (see Global::readList).
class CIpcPacket
{
public:
    // The stream version the protocols speak, whatever Qt the program is built with.
    static const int StreamVersion = QDataStream::Qt_5_11;

    virtual ~CIpcPacket() = default;

    qint32 type() const { return m_type; }

    virtual void toDataStream(QDataStream& stream) const = 0;
    virtual void fromDataStream(QDataStream& stream) = 0;

protected:
    explicit CIpcPacket(qint32 type)
        : m_type(type)
    {
    }

private:
    Q_DISABLE_COPY(CIpcPacket)

    const qint32 m_type;
};
