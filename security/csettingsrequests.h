#pragma once

#include <QString>

#include <memory>

class CPacketSetSetting;
class CPacketSync;
class CSecurityClient;
struct _CSettingsFile;

// Requests 3 and 4 of ormixGuard's clients, on "ui.ini" or "generalSettings.ini": a
// change waits, bounded as a settings file is, until the file's sync writes every
// change asked for since on top of what the file holds then (as QSettings would), never
// through a link or into another account's file (CSettingsFile), QSettings working on
// a private copy. The log retention floor is checked on what will be stored. The
// waiting changes are shared by every connection (the daemon holds one object), one
// mutex per file. Any thread.
class CSettingsRequests
{
public:
    CSettingsRequests();
    ~CSettingsRequests();

    // Request 3 of the client, never answered: a failure is only logged. Only the keys
    // the interface programs use are taken, each of its type and within its range, and
    // one whose effect reaches every level (the logs' retention) from root alone.
    void setSetting(const CPacketSetSetting& packet, const CSecurityClient& client);
    // Request 4: the result text, empty on success.
    QString sync(const CPacketSync& packet);
    // Writes what requests 3 changed to disk; the daemon calls it when it stops, so
    // that no change waits for a request 4 that never comes.
    void syncAll();

private:
    Q_DISABLE_COPY(CSettingsRequests)

    const std::unique_ptr<_CSettingsFile> m_ui;
    const std::unique_ptr<_CSettingsFile> m_general;
};
