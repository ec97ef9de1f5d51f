#pragma once

#include <QDataStream>
#include <QtGlobal>

// Base of every packet of the system's protocols: a type number of the width its
// protocol uses (Type), then the payload its class writes in the stream version every
// program speaks, whatever Qt it is built with. A packet knows nothing of framing.
//
// A received packet object is made once per type and connection and refilled by every
// later frame of that type, so fromDataStream must set every field it owns, and a
// reader never sizes an allocation from a count it read (see Global::readList).
template <typename Type>
class CStreamPacket
{
public:
    static constexpr int StreamVersion = QDataStream::Qt_5_11;

    virtual ~CStreamPacket() = default;

    Type type() const { return m_type; }

    virtual void toDataStream(QDataStream& stream) const = 0;
    virtual void fromDataStream(QDataStream& stream) = 0;

protected:
    explicit CStreamPacket(Type type)
        : m_type(type)
    {
    }

private:
    Q_DISABLE_COPY(CStreamPacket)

    const Type m_type;
};
