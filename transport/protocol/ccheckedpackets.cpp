/*
 * Keeps one fixed table of packet types that carry a hash check right after them, each with the
 * name the logs use. Both public lookups scan that table: checkedType() tells whether a type is in
 * it, and typeName() gives its name with the number, or just the number.
 */
#include "ccheckedpackets.h"

#include "cpacketchallenge.h"
#include "cpacketinfo.h"
#include "cpacketkeyproof.h"
#include "cpacketmessageattachresponse.h"
#include "cpacketmessagesendingrequest.h"
#include "cpacketmessagesendingresponse.h"
#include "cpacketmessagetransitinfo.h"
#include "cpacketmessagetransitinfoconfirmation.h"
#include "cpackettask.h"
#include "cpackettaskconfirmation.h"

namespace {

// A table entry: a packet type and its name for the logs as a UTF-8 literal.
struct CheckedPacket
{
    quint16 type;
    const char* name;
};

// The packets that go with a hash check right after them; the receiver acts on them
// only once that check matched.
const CheckedPacket CheckedPackets[] = {
    { CPacketInfo::Type, "визитная карточка" },
    { CPacketMessageSendingRequest::Type, "предложение сообщения" },
    { CPacketMessageSendingResponse::Type, "ответ на предложение сообщения" },
    { CPacketMessageAttachResponse::Type, "ответ о вложении" },
    { CPacketMessageTransitInfo::Type, "транзитная информация" },
    { CPacketMessageTransitInfoConfirmation::Type, "подтверждение транзитной информации" },
    { CPacketTask::Type, "задача" },
    { CPacketTaskConfirmation::Type, "подтверждение задачи" },
    { CPacketChallenge::Type, "вызов ключа" },
    { CPacketKeyProof::Type, "ответ ключа" },
};

// A linear scan; the first entry with the type wins, and null means the type is not checked.
const CheckedPacket* checkedPacket(quint16 type)
{
    for (const CheckedPacket& packet : CheckedPackets) {
        if (packet.type == type)
            return &packet;
    }
    return nullptr;
}

} // namespace

bool CCheckedPackets::checkedType(quint16 type)
{
    return checkedPacket(type) != nullptr;
}

QString CCheckedPackets::typeName(quint16 type)
{
    const CheckedPacket* packet = checkedPacket(type);
    // A listed type gives its name followed by its number in parentheses; any other type gives
    // only its number.
    return packet ? QStringLiteral("%1 (%2)").arg(QString::fromUtf8(packet->name)).arg(type) : QString::number(type);
}
