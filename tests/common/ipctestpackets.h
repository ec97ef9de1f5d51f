#pragma once

// The packets of the test protocol of the local IPC base.

#include "cipcpacket.h"
#include "cipcpacketsfactory.h"
#include "globaldata.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

enum TestPacketType {
    ValueType = 1, // echoed back to the peer
    ListType = 2,
    BlobType = 3,
    BlockType = 4, // processPacket does not return until released
    FloodType = 5, // writes far more than the peer takes
    StopType = 6,  // the protocol asks itself to stop
    HelloType = 7, // the peer is accepted: large frames from now on
    PollStopType = 8, // processPacket works in steps until the thread's stop
    WaitStopType = 9  // processPacket waits until an interruption of the thread's stop wakes it
};

class ValuePacket : public CIpcPacket
{
public:
    ValuePacket() : CIpcPacket(ValueType) {}
    void toDataStream(QDataStream& stream) const override { stream << number << text; }
    void fromDataStream(QDataStream& stream) override { stream >> number >> text; }

    qint32 number = 0;
    QString text;
};

class ListPacket : public CIpcPacket
{
public:
    ListPacket() : CIpcPacket(ListType) {}
    void toDataStream(QDataStream& stream) const override { stream << items; }
    void fromDataStream(QDataStream& stream) override { Global::readList(stream, items); }

    QStringList items;
};

class BlobPacket : public CIpcPacket
{
public:
    BlobPacket() : CIpcPacket(BlobType) {}
    void toDataStream(QDataStream& stream) const override { stream << data; }
    void fromDataStream(QDataStream& stream) override { stream >> data; }

    QByteArray data;
};

// A packet of a type and no payload.
class BarePacket : public CIpcPacket
{
public:
    explicit BarePacket(qint32 type) : CIpcPacket(type) {}
    void toDataStream(QDataStream&) const override {}
    void fromDataStream(QDataStream&) override {}
};

class TestPacketsFactory : public CIpcPacketsFactory
{
public:
    std::unique_ptr<CIpcPacket> create(int type) const override
    {
        switch (type) {
        case ValueType:
            return std::make_unique<ValuePacket>();
        case ListType:
            return std::make_unique<ListPacket>();
        case BlobType:
            return std::make_unique<BlobPacket>();
        case BlockType:
        case FloodType:
        case StopType:
        case HelloType:
        case PollStopType:
        case WaitStopType:
            return std::make_unique<BarePacket>(type);
        default:
            return nullptr;
        }
    }
};
