#pragma once

#include <QString>

#include <memory>

namespace Platform {

// Starts and stops services of the service manager on request of another program.
// Implementations may be called from several threads, one call at a time.
class ServiceControl
{
public:
    struct Result
    {
        enum Failure {
            NoFailure,
            ManagerUnavailable, // the service manager cannot be reached
            NotFound,           // no such service
            ActionFailed        // the start or stop was refused, or the service is not running
        };
        Failure failure = NoFailure;
        QString systemText; // what the system said, for the error line
    };

    virtual ~ServiceControl() = default;

    // Starts the service "<name>.service"; one that runs already is a success.
    virtual Result startService(const QString& name) = 0;
    // Stops it; one that is not running is ActionFailed.
    virtual Result stopService(const QString& name) = 0;
};

// systemd's manager over the system bus.
std::unique_ptr<ServiceControl> systemServiceControl();

} // namespace Platform
