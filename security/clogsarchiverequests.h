#pragma once

#include <QString>

class CPacketExportLogs;
class CSecurityClient;

// Request 11 of ormixGuard's clients: the logs archive (CLogsExport) of the levels the
// client's account may read, made with that account's own rights, so that any folder
// it may write will do and nothing it may not. One export runs at a time in the whole
// daemon, beside the other requests: an export reads for long and holds none up.
class CLogsArchiveRequests
{
public:
    explicit CLogsArchiveRequests(const CSecurityClient& client);

    // The result text, empty on success.
    QString exportLogs(const CPacketExportLogs& packet) const;

private:
    const CSecurityClient& m_client;
};
