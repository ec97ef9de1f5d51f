#pragma once

#include <QString>

#include <memory>

class CPacketSetSetting;
class CPacketSync;
class CSecurityClient;
struct _CSettingsFile;

// Requests 3 and 4 of ormixGuard's clients. The daemon keeps only what is the
// administrator's: the logs' retention ("autoDeleteLogs" in "generalSettings.ini"),
// changed by root alone. The desktop's settings (window geometry, "closeChildWindows")
// are each user's own (CDesktopSettings) and refused here: a file of the installation
// that every level reads would carry one level's values to another, so "ui.ini" keeps
// nothing. A change waits, bounded as a settings file is, until the file's sync writes
// every change asked for since on top of what the file holds then (as QSettings
// would), never through a link or into another account's file (CSettingsFile),
// QSettings working on a private copy. The log retention floor is checked on what will
// be stored. The waiting changes are shared by every connection (the daemon holds one
// object) under one mutex. Any thread.
class CSettingsRequests
{
public:
    CSettingsRequests();
    ~CSettingsRequests();

    // Request 3 of the client, never answered: a failure or refusal is only logged.
    void setSetting(const CPacketSetSetting& packet, const CSecurityClient& client);
    // Request 4: the result text, empty on success.
    QString sync(const CPacketSync& packet);
    // Writes what requests 3 changed to disk; the daemon calls it when it stops, so
    // that no change waits for a request 4 that never comes.
    void syncAll();

private:
    Q_DISABLE_COPY(CSettingsRequests)

    const std::unique_ptr<_CSettingsFile> m_general;
};
