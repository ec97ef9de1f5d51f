/*
 * Writes the payloads of the transport IPC packets to a QDataStream and reads them back. Each
 * fromDataStream reads exactly the fields its toDataStream writes, in the same order, because the
 * stream carries no field names and a reader that got out of step would misread every field after.
 * Packets without payload, or with one text or one byte array, are done inline in the header.
 */
#include "ctransportipcpackets.h"

#include "globaldata.h"
#include "storestream.h"

void CPacketTransportVersion::toDataStream(QDataStream& stream) const
{
    stream << version;
}

void CPacketTransportVersion::fromDataStream(QDataStream& stream)
{
    stream >> version;
}

void CPacketTransportHello::toDataStream(QDataStream& stream) const
{
    stream << clientName << startFolder;
}

void CPacketTransportHello::fromDataStream(QDataStream& stream)
{
    stream >> clientName >> startFolder;
}

// Shared by the last-query and last-answer packets; the template argument only picks the packet
// number.
template <qint32 Type>
void CTransportIpcAbonentTimePacket<Type>::toDataStream(QDataStream& stream) const
{
    stream << filteredName << timeUtc;
}

// A time from the peer is read without trusting its time kind or zone name.
template <qint32 Type>
void CTransportIpcAbonentTimePacket<Type>::fromDataStream(QDataStream& stream)
{
    stream >> filteredName >> StoreStream::dateTime(timeUtc);
}

// These explicit instantiations match the extern declarations in the header, so other files use
// these two instead of making their own.
template class CTransportIpcAbonentTimePacket<TransportIpc::AbonentLastQueryType>;
template class CTransportIpcAbonentTimePacket<TransportIpc::AbonentLastAnswerType>;

void CPacketNewMessage::toDataStream(QDataStream& stream) const
{
    stream << dirType << dirPath;
}

void CPacketNewMessage::fromDataStream(QDataStream& stream)
{
    stream >> dirType >> dirPath;
}

void CPacketUpdateMessage::toDataStream(QDataStream& stream) const
{
    stream << messageId << transit;
}

void CPacketUpdateMessage::fromDataStream(QDataStream& stream)
{
    stream >> messageId >> transit;
}

void CPacketMessageProgress::toDataStream(QDataStream& stream) const
{
    stream << messageId << abonentNames << progress << transit;
}

void CPacketMessageProgress::fromDataStream(QDataStream& stream)
{
    stream >> messageId;
    // The names are read through Global::readList rather than the stream operator, but still
    // between the id and the percent, so the order matches toDataStream.
    Global::readList(stream, abonentNames);
    stream >> progress >> transit;
}

void CPacketSpeed::toDataStream(QDataStream& stream) const
{
    stream << sended << received;
}

void CPacketSpeed::fromDataStream(QDataStream& stream)
{
    stream >> sended >> received;
}

void CPacketMessageDeleted::toDataStream(QDataStream& stream) const
{
    stream << dirType << messageId;
}

void CPacketMessageDeleted::fromDataStream(QDataStream& stream)
{
    stream >> dirType >> messageId;
}

void CPacketAutoDeletionResponse::toDataStream(QDataStream& stream) const
{
    stream << messageId << canDelete;
}

void CPacketAutoDeletionResponse::fromDataStream(QDataStream& stream)
{
    stream >> messageId >> canDelete;
}
