#pragma once

// The packet types of the security daemon's local IPC protocol. Both ends speak
// version 7: the versions cross, the daemon sends a challenge, the client answers it,
// says hello, then sends one request at a time; every request but SetSetting is
// answered by one Result.
namespace SecurityPacket {

const int ProtocolVersion = 7;

enum Type {
    Version = 0,
    Hello = 1,
    Result = 2,
    SetSetting = 3,
    Sync = 4,
    File = 5,
    RemoveFile = 6,
    RemoveDir = 7,
    DaemonControl = 8,
    JournalMessageStatus = 9,
    JournalOutputMessageStatus = 10,
    ExportLogs = 11,
    ProtectRequest = 12,
    ProtectResponse = 13
};

} // namespace SecurityPacket
