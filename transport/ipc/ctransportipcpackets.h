#pragma once

// The packets of the local IPC protocol between the transport daemon and the
// operator's client program. A frame is quint32 length, qint32 type, then the
// payload fields below in order, in the stream form of CIpcPacket::StreamVersion.
// No reader checks values: a folder type or percent is carried as read, and whoever
// uses one checks it.

#include "cipcpacket.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

namespace TransportIpc {

const qint32 ProtocolVersion = 18;
const int ChallengeSize = 64;

enum PacketType : qint32 {
    VersionType = 0,                 // both: qint32 version
    HelloType = 1,                   // to daemon: QString name, QString start folder
    StillAliveType = 2,              // to client
    StoppingType = 3,                // to client
    AbonentsFileChangedType = 4,     // to daemon
    SecrecyFileChangedType = 5,      // to daemon
    GeneralSettingsChangedType = 6,  // to daemon
    ChannelSettingsChangedType = 7,  // to daemon
    ChannelEnableSettingsChangedType = 8, // to daemon
    NotificationType = 10,           // to daemon
    StopTransportType = 11,          // to daemon
    AbonentLastQueryType = 12,       // to client: QString filtered name, QDateTime UTC
    AbonentLastAnswerType = 13,      // to client: QString filtered name, QDateTime UTC
    NewMessageType = 14,             // both: qint32 folder type, QString folder path
    UpdateMessageType = 15,          // to client: QString message id, bool transit
    TransmitInfoChangedType = 16,    // to daemon: QString message id
    MessageProgressType = 17,        // to client: QString id, QStringList names, qint32 percent, bool transit
    SpeedType = 18,                  // to client: qint32 sent, qint32 received (bytes per second)
    NewTaskType = 19,                // both: QString task file path
    ChannelsStateType = 20,          // to client: QByteArray channels state table
    MessageDeletedType = 21,         // to daemon: qint32 folder type, QString message id
    AutoDeletionSettingsChangedType = 22, // to daemon
    AutoDeletionRequestType = 23,    // to client: QString message id
    AutoDeletionResponseType = 24,   // to daemon: QString message id, bool may delete
    ProtectRequestType = 25,         // to client: QByteArray challenge
    ProtectResponseType = 26,        // to daemon: QByteArray answer
    ChannelsStateRequestType = 27    // to daemon
};

} // namespace TransportIpc

// A packet without payload.
template <qint32 Type>
class CTransportIpcBarePacket : public CIpcPacket
{
public:
    CTransportIpcBarePacket() : CIpcPacket(Type) {}
    void toDataStream(QDataStream&) const override {}
    void fromDataStream(QDataStream&) override {}
};

using CPacketStillAlive = CTransportIpcBarePacket<TransportIpc::StillAliveType>;
using CPacketStopping = CTransportIpcBarePacket<TransportIpc::StoppingType>;
using CPacketAbonentsFileChanged = CTransportIpcBarePacket<TransportIpc::AbonentsFileChangedType>;
using CPacketSecrecyFileChanged = CTransportIpcBarePacket<TransportIpc::SecrecyFileChangedType>;
using CPacketGeneralSettingsChanged = CTransportIpcBarePacket<TransportIpc::GeneralSettingsChangedType>;
using CPacketChannelSettingsChanged = CTransportIpcBarePacket<TransportIpc::ChannelSettingsChangedType>;
using CPacketChannelEnableSettingsChanged = CTransportIpcBarePacket<TransportIpc::ChannelEnableSettingsChangedType>;
using CPacketNotification = CTransportIpcBarePacket<TransportIpc::NotificationType>;
using CPacketStopTransport = CTransportIpcBarePacket<TransportIpc::StopTransportType>;
using CPacketAutoDeletionSettingsChanged = CTransportIpcBarePacket<TransportIpc::AutoDeletionSettingsChangedType>;
using CPacketChannelsStateRequest = CTransportIpcBarePacket<TransportIpc::ChannelsStateRequestType>;

class CPacketTransportVersion : public CIpcPacket
{
public:
    CPacketTransportVersion() : CIpcPacket(TransportIpc::VersionType) {}
    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;

    qint32 version = 0;
};

class CPacketTransportHello : public CIpcPacket
{
public:
    CPacketTransportHello() : CIpcPacket(TransportIpc::HelloType) {}
    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;

    QString clientName;
    QString startFolder; // the client program's folder; may be empty
};

// The time an abonent was last called (12) or last answered (13).
template <qint32 Type>
class CTransportIpcAbonentTimePacket : public CIpcPacket
{
public:
    CTransportIpcAbonentTimePacket() : CIpcPacket(Type) {}
    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;

    QString filteredName;
    QDateTime timeUtc;
};

using CPacketAbonentLastQuery = CTransportIpcAbonentTimePacket<TransportIpc::AbonentLastQueryType>;
using CPacketAbonentLastAnswer = CTransportIpcAbonentTimePacket<TransportIpc::AbonentLastAnswerType>;

class CPacketNewMessage : public CIpcPacket
{
public:
    CPacketNewMessage() : CIpcPacket(TransportIpc::NewMessageType) {}
    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;

    qint32 dirType = 0; // a MessageDirType, unchecked
    QString dirPath;
};

class CPacketUpdateMessage : public CIpcPacket
{
public:
    CPacketUpdateMessage() : CIpcPacket(TransportIpc::UpdateMessageType) {}
    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;

    QString messageId;
    bool transit = false;
};

// A packet of one text: a message id (16, 23) or a task file path (19).
template <qint32 Type>
class CTransportIpcTextPacket : public CIpcPacket
{
public:
    CTransportIpcTextPacket() : CIpcPacket(Type) {}
    void toDataStream(QDataStream& stream) const override { stream << text; }
    void fromDataStream(QDataStream& stream) override { stream >> text; }

    QString text;
};

using CPacketTransmitInfoChanged = CTransportIpcTextPacket<TransportIpc::TransmitInfoChangedType>;
using CPacketNewTask = CTransportIpcTextPacket<TransportIpc::NewTaskType>;
using CPacketAutoDeletionRequest = CTransportIpcTextPacket<TransportIpc::AutoDeletionRequestType>;

class CPacketMessageProgress : public CIpcPacket
{
public:
    CPacketMessageProgress() : CIpcPacket(TransportIpc::MessageProgressType) {}
    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;

    QString messageId;
    QStringList abonentNames; // filtered names
    qint32 progress = 0;      // percent, unchecked
    bool transit = false;
};

class CPacketSpeed : public CIpcPacket
{
public:
    CPacketSpeed() : CIpcPacket(TransportIpc::SpeedType) {}
    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;

    qint32 sended = 0;
    qint32 received = 0;
};

// A packet of one byte array: the channels state table (20), a challenge (25) or
// its answer (26).
template <qint32 Type>
class CTransportIpcBytesPacket : public CIpcPacket
{
public:
    CTransportIpcBytesPacket() : CIpcPacket(Type) {}
    void toDataStream(QDataStream& stream) const override { stream << data; }
    void fromDataStream(QDataStream& stream) override { stream >> data; }

    QByteArray data;
};

using CPacketChannelsState = CTransportIpcBytesPacket<TransportIpc::ChannelsStateType>;
using CPacketTransportProtectRequest = CTransportIpcBytesPacket<TransportIpc::ProtectRequestType>;
using CPacketTransportProtectResponse = CTransportIpcBytesPacket<TransportIpc::ProtectResponseType>;

class CPacketMessageDeleted : public CIpcPacket
{
public:
    CPacketMessageDeleted() : CIpcPacket(TransportIpc::MessageDeletedType) {}
    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;

    qint32 dirType = 0; // a MessageDirType, unchecked
    QString messageId;
};

class CPacketAutoDeletionResponse : public CIpcPacket
{
public:
    CPacketAutoDeletionResponse() : CIpcPacket(TransportIpc::AutoDeletionResponseType) {}
    void toDataStream(QDataStream& stream) const override;
    void fromDataStream(QDataStream& stream) override;

    QString messageId;
    bool canDelete = false;
};

extern template class CTransportIpcAbonentTimePacket<TransportIpc::AbonentLastQueryType>;
extern template class CTransportIpcAbonentTimePacket<TransportIpc::AbonentLastAnswerType>;
