/*
 * Turns a packet type number into a new, empty object of that packet's class, so that its
 * fromDataStream can read the payload that follows. Each object starts in its default state: empty
 * texts, false, zero. Each of the fourteen SecurityPacket values listed has its own class, and a
 * new packet type can be read only once it has a case here.
 */
#include "csecuritydaemonpacketsfactory.h"

#include "cpacketdaemoncontrol.h"
#include "cpacketexportlogs.h"
#include "cpacketfile.h"
#include "cpacketipcsecurityhello.h"
#include "cpacketipcsecurityversion.h"
#include "cpacketjournalmessagestatus.h"
#include "cpacketjournaloutputmessagestatus.h"
#include "cpacketremovedir.h"
#include "cpacketremovefile.h"
#include "cpacketresult.h"
#include "cpacketsecurityprotectrequest.h"
#include "cpacketsecurityprotectresponse.h"
#include "cpacketsetsetting.h"
#include "cpacketsync.h"

std::unique_ptr<CIpcPacket> CSecurityDaemonPacketsFactory::create(int type) const
{
    switch (type) {
    case SecurityPacket::Version:
        return std::make_unique<CPacketIpcSecurityVersion>();
    case SecurityPacket::Hello:
        return std::make_unique<CPacketIpcSecurityHello>();
    case SecurityPacket::Result:
        return std::make_unique<CPacketResult>();
    case SecurityPacket::SetSetting:
        return std::make_unique<CPacketSetSetting>();
    case SecurityPacket::Sync:
        return std::make_unique<CPacketSync>();
    case SecurityPacket::File:
        return std::make_unique<CPacketFile>();
    case SecurityPacket::RemoveFile:
        return std::make_unique<CPacketRemoveFile>();
    case SecurityPacket::RemoveDir:
        return std::make_unique<CPacketRemoveDir>();
    case SecurityPacket::DaemonControl:
        return std::make_unique<CPacketDaemonControl>();
    case SecurityPacket::JournalMessageStatus:
        return std::make_unique<CPacketJournalMessageStatus>();
    case SecurityPacket::JournalOutputMessageStatus:
        return std::make_unique<CPacketJournalOutputMessageStatus>();
    case SecurityPacket::ExportLogs:
        return std::make_unique<CPacketExportLogs>();
    case SecurityPacket::ProtectRequest:
        return std::make_unique<CPacketSecurityProtectRequest>();
    case SecurityPacket::ProtectResponse:
        return std::make_unique<CPacketSecurityProtectResponse>();
    // Any other number, including a type this side does not know, gives null and no object.
    default:
        return nullptr;
    }
}
