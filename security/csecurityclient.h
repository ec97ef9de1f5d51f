#pragma once

#include "cpeeraccess.h"

#include <QString>

#include <memory>

namespace Platform {
class ThreadCredentials;
}

// The client that one connection of ormixGuard serves, from its accepted hello on: the
// name it gave and what the account the kernel names as its peer may touch. The
// requests log through it under the protocol's source name, a refusal naming both.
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

    // A line of the security protocol's log.
    static void log(const QString& text, int category = 0);

private:
    QString m_name;
    CPeerAccess m_access;
};
