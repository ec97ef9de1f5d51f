#pragma once

#include <QString>

#include <memory>

class CPacketDaemonControl;

namespace Platform {
class ServiceControl;
}

// Request 8 of ormixGuard's clients: starting or stopping one of the system's own two
// services (no other is controlled) through the platform's service manager. The answer
// is the result text, empty on success.
class CServiceRequests
{
public:
    // services may be null: every request then fails as without a service manager.
    explicit CServiceRequests(std::shared_ptr<Platform::ServiceControl> services);

    QString control(const CPacketDaemonControl& packet) const;

private:
    std::shared_ptr<Platform::ServiceControl> m_services;
};
