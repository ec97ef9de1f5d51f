#pragma once

#include "cpeeraccess.h"

#include <QString>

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

    // A line of the security protocol's log.
    static void log(const QString& text, int category = 0);

private:
    QString m_name;
    CPeerAccess m_access;
};
