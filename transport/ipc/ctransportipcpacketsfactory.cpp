/*
 * Turns a packet type number read from a frame into an empty packet of the matching class, which
 * the caller then fills from the payload with fromDataStream. The caller owns the returned object.
 * A number that names no packet gives null instead of an object.
 */
#include "ctransportipcpacketsfactory.h"

#include "ctransportipcpackets.h"

using namespace TransportIpc;

std::unique_ptr<CIpcPacket> CTransportIpcPacketsFactory::create(int type) const
{
    // Each class's constructor passes this same number to CIpcPacket, so the packet reports the
    // type it was made for. A new PacketType needs a case here too, or its frames come back as
    // null.
    switch (type) {
    case VersionType: return std::make_unique<CPacketTransportVersion>();
    case HelloType: return std::make_unique<CPacketTransportHello>();
    case StillAliveType: return std::make_unique<CPacketStillAlive>();
    case StoppingType: return std::make_unique<CPacketStopping>();
    case AbonentsFileChangedType: return std::make_unique<CPacketAbonentsFileChanged>();
    case SecrecyFileChangedType: return std::make_unique<CPacketSecrecyFileChanged>();
    case GeneralSettingsChangedType: return std::make_unique<CPacketGeneralSettingsChanged>();
    case ChannelSettingsChangedType: return std::make_unique<CPacketChannelSettingsChanged>();
    case ChannelEnableSettingsChangedType: return std::make_unique<CPacketChannelEnableSettingsChanged>();
    case NotificationType: return std::make_unique<CPacketNotification>();
    case StopTransportType: return std::make_unique<CPacketStopTransport>();
    case AbonentLastQueryType: return std::make_unique<CPacketAbonentLastQuery>();
    case AbonentLastAnswerType: return std::make_unique<CPacketAbonentLastAnswer>();
    case NewMessageType: return std::make_unique<CPacketNewMessage>();
    case UpdateMessageType: return std::make_unique<CPacketUpdateMessage>();
    case TransmitInfoChangedType: return std::make_unique<CPacketTransmitInfoChanged>();
    case MessageProgressType: return std::make_unique<CPacketMessageProgress>();
    case SpeedType: return std::make_unique<CPacketSpeed>();
    case NewTaskType: return std::make_unique<CPacketNewTask>();
    case ChannelsStateType: return std::make_unique<CPacketChannelsState>();
    case MessageDeletedType: return std::make_unique<CPacketMessageDeleted>();
    case AutoDeletionSettingsChangedType: return std::make_unique<CPacketAutoDeletionSettingsChanged>();
    case AutoDeletionRequestType: return std::make_unique<CPacketAutoDeletionRequest>();
    case AutoDeletionResponseType: return std::make_unique<CPacketAutoDeletionResponse>();
    case ProtectRequestType: return std::make_unique<CPacketTransportProtectRequest>();
    case ProtectResponseType: return std::make_unique<CPacketTransportProtectResponse>();
    case ChannelsStateRequestType: return std::make_unique<CPacketChannelsStateRequest>();
    // Null for 9, which the enum skips, and for any number outside 0..27, such as a negative one;
    // the caller must treat null as a frame the protocol does not have.
    default: return nullptr;
    }
}
