#pragma once

#include <QString>

class CPacketSetSetting;
class CPacketSync;

// Requests 3 and 4 of ormixGuard's clients, on "ui.ini" or "generalSettings.ini": a
// change waits, bounded as a settings file is, until the file's sync writes every
// change asked for since on top of what the file holds then (as QSettings would), never
// through a link or into another account's file (CSettingsFile), QSettings working on
// a private copy. The log retention floor is checked on what will be stored. The
// waiting changes are shared by every connection, one mutex per file. Any thread.
class CSettingsRequests
{
public:
    // Request 3, never answered: a failure is only logged.
    static void setSetting(const CPacketSetSetting& packet);
    // Request 4: the result text, empty on success.
    static QString sync(const CPacketSync& packet);
    // Writes what requests 3 changed to disk; the daemon calls it when it stops, so
    // that no change waits for a request 4 that never comes.
    static void syncAll();
};
