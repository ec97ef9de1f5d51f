#pragma once

#include <QString>

class CFairMutex;
class CPacketExportLogs;
class CSecurityClient;

// Request 11 of ormixGuard's clients: the logs archive (CLogsExport) of the levels the
// client's account may read, made wholly with that account's own file rights: the
// archive goes where it may write, and only what it may read goes in. The file part of
// one export at a time in the whole daemon (turn), beside the other requests; the
// journal figures, which another account's journal may slow down, are read before it.
class CLogsArchiveRequests
{
public:
    CLogsArchiveRequests(const CSecurityClient& client, CFairMutex& turn);

    // The result text, empty on success.
    QString exportLogs(const CPacketExportLogs& packet) const;

private:
    const CSecurityClient& m_client;
    CFairMutex& m_turn;
};
