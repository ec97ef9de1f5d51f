#pragma once

#include <QString>
#include <QtGlobal>

// Who is at the other end of a daemon's local IPC connection, from the kernel alone,
// for both ends: the daemon admits an account, a client makes sure the socket it
// reached is the daemon's before it hands anything over. Any thread.
class CIpcDaemonIdentity
{
public:
    // Whether a daemon serves the account at all: root, or an account that may write
    // the data tree of some level (Global::writableLevels). Every request of a client
    // is checked besides against the level it concerns.
    static bool mayUseDaemons(uint userId, int writableLevels);
    // Whether a refusal of the account is to be logged now: once per account and
    // minute, and no more than a bounded number of accounts a minute in all.
    static bool refusalToLog(uint userId);

    // Why the other end of a client's connection (descriptor: our end) is not the
    // daemon's; empty when it is. The daemon's account is root, or, for a daemon whose
    // folder of "run/" is serviceFolder, the account that owns that folder in root's
    // "run/"; the client's own account is trusted as much as the client itself.
    static QString foreignListener(qintptr descriptor, const QString& serviceFolder = QString());
    // The account that owns the daemon's folder serviceFolder of root's "run/", which
    // only root gives an account (install, or by hand); false when there is none to trust.
    static bool serviceAccount(const QString& serviceFolder, uint* userId);
    // For a daemon that could not listen on the port of 127.0.0.1: who holds it, as
    // text to add to its line; empty when the kernel names nobody.
    static QString portHolder(quint16 port);
};
