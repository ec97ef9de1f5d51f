#pragma once

#include <QDataStream>
#include <QtGlobal>

// Base of every packet that two transport daemons exchange over a connection. On the
// wire a packet is the body of one link frame: its type as a 16-bit number, then the
// payload its class writes. Types 0 to 63 belong to the link layer, 64 and up to the
// transport protocol. A packet knows nothing of framing.
//
// Received packets are made once per type and connection and refilled by every later
// frame of that type, so fromDataStream must set every field it owns, and a reader
// never sizes an allocation from a count it read (see Global::readList). Whether the
// payload was whole is the stream's status; the link layer checks it.
class CPacket
{
public:
    // The stream version the daemons speak, whatever Qt the program is built with.
    static constexpr int StreamVersion = QDataStream::Qt_5_11;
    // The first type of the upper protocol; below it the link layer's own.
    static constexpr quint16 FirstUpperType = 64;

    virtual ~CPacket() = default;

    quint16 type() const { return m_type; }

    virtual void toDataStream(QDataStream& stream) const = 0;
    virtual void fromDataStream(QDataStream& stream) = 0;

protected:
    explicit CPacket(quint16 type)
        : m_type(type)
    {
    }

private:
    Q_DISABLE_COPY(CPacket)

    const quint16 m_type;
};
