#pragma once

#include "cpeeraccess.h"

#include <QString>

#include <memory>

class CPeerLogSummary;

namespace Platform {
class ThreadCredentials;
}

// The client that one connection of ormixGuard serves, from its accepted hello on: the
// name it gave and what the account the kernel names as its peer may touch. The
// requests log through it under the protocol's source name, a refusal naming both.
// Once a connection's thread is bound to its client, the lines that thread logs are the
// client's account's: a few of each kind per minute are written,
// the rest counted into one line per kind and minute (refusals are one kind), in the
// log of the client's level (see CSecurityDaemonState::clientLines).
class CSecurityClient
{
public:
    CSecurityClient() = default;
    CSecurityClient(const QString& name, const CPeerAccess& access);

    const QString& name() const { return m_name; }
    const CPeerAccess& access() const { return m_access; }

    // Logs why a request of this client was refused.
    void logRefusal(const QString& refusal) const;
    // The calling thread meets the file system as the client's account while the result
    // lives: the kernel grants exactly what the client could do itself. Null when that
    // cannot be, with the request's result text in refusal, logged.
    std::unique_ptr<Platform::ThreadCredentials> actAsPeer(QString* refusal) const;

    // The calling thread's lines are this client's from now on, bounded by lines, the
    // summary of its level; until unbindThread.
    void bindThread(CPeerLogSummary* lines) const;
    static void unbindThread();

    // A line of the security protocol's log.
    static void log(const QString& text, int category = 0);
    // A summary whose lines go to the log of that level, whatever thread writes them.
    static std::unique_ptr<CPeerLogSummary> linesOfLevel(int level);

private:
    QString m_name;
    CPeerAccess m_access;
};
