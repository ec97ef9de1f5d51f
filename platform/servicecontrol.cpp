/*
 * Starts and stops systemd services over the system bus. Each request first loads the unit through
 * the manager's LoadUnit, so an unknown name is NotFound and not a manager error; stop then checks
 * ActiveState, and StartUnit or StopUnit is sent last. Every call builds its own interface objects
 * with a ten-second timeout, so an instance keeps no state between calls.
 */
#include "servicecontrol.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>

namespace Platform {

namespace {

const QString Service = QStringLiteral("org.freedesktop.systemd1");
const QString ManagerPath = QStringLiteral("/org/freedesktop/systemd1");
const QString ManagerInterface = QStringLiteral("org.freedesktop.systemd1.Manager");
const QString UnitInterface = QStringLiteral("org.freedesktop.systemd1.Unit");
// Milliseconds, set on each interface before its call.
const int CallTimeout = 10000;

using Result = ServiceControl::Result;

Result failure(Result::Failure kind, const QString& text)
{
    Result result;
    result.failure = kind;
    result.systemText = text;
    return result;
}

class _CSystemdServiceControl : public ServiceControl
{
public:
    Result startService(const QString& name) override
    {
        Result result;
        QString unitPath;
        // Returns the failure loadUnit filled in: no bus, a failed LoadUnit or an unknown unit.
        if (!loadUnit(name, &unitPath, &result))
            return result;
        // Any valid job reply counts as success; the job's own outcome is not waited for.
        return callManager(QStringLiteral("StartUnit"), name);
    }

    Result stopService(const QString& name) override
    {
        Result result;
        QString unitPath;
        if (!loadUnit(name, &unitPath, &result))
            return result;
        // A failed Get gives an empty state, which fails the check below and shows as "()" in the
        // text.
        const QString state = unitProperty(unitPath, QStringLiteral("ActiveState"));
        if (state != QLatin1String("active") && state != QLatin1String("activating")
            && state != QLatin1String("reloading"))
            return failure(Result::ActionFailed, QStringLiteral("Служба не запущена (%1)").arg(state));
        return callManager(QStringLiteral("StopUnit"), name);
    }

private:
    // Callers pass bare names: "foo" becomes "foo.service".
    static QString unitName(const QString& name) { return name + QStringLiteral(".service"); }

    // The unit's object, loaded when systemd knows its file.
    bool loadUnit(const QString& name, QString* unitPath, Result* result)
    {
        QDBusConnection bus = QDBusConnection::systemBus();
        // Only here is the connection checked; later calls report bus trouble through their
        // replies.
        if (!bus.isConnected()) {
            *result = failure(Result::ManagerUnavailable, bus.lastError().message());
            return false;
        }
        QDBusInterface manager(Service, ManagerPath, ManagerInterface, bus);
        manager.setTimeout(CallTimeout);
        // A valid reply only gives the unit's object path; whether a file backs it is read from
        // LoadState next.
        const QDBusReply<QDBusObjectPath> reply = manager.call(QStringLiteral("LoadUnit"), unitName(name));
        if (!reply.isValid()) {
            *result = failure(Result::ManagerUnavailable, reply.error().message());
            return false;
        }
        *unitPath = reply.value().path();
        // A failed Get yields an empty string, not "not-found", so the unit is then treated as
        // loaded.
        if (unitProperty(*unitPath, QStringLiteral("LoadState")) == QLatin1String("not-found")) {
            *result = failure(Result::NotFound, QStringLiteral("Unit %1 not found.").arg(unitName(name)));
            return false;
        }
        return true;
    }

    QString unitProperty(const QString& unitPath, const QString& property)
    {
        QDBusInterface properties(Service, unitPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                  QDBusConnection::systemBus());
        properties.setTimeout(CallTimeout);
        const QDBusReply<QDBusVariant> reply = properties.call(QStringLiteral("Get"), UnitInterface, property);
        // Errors give an empty string, which callers cannot tell from an empty value.
        return reply.isValid() ? reply.value().variant().toString() : QString();
    }

    Result callManager(const QString& method, const QString& name)
    {
        QDBusInterface manager(Service, ManagerPath, ManagerInterface, QDBusConnection::systemBus());
        manager.setTimeout(CallTimeout);
        const QDBusReply<QDBusObjectPath> reply = manager.call(method, unitName(name), QStringLiteral("replace"));
        if (reply.isValid())
            return Result();
        return failure(Result::ActionFailed, reply.error().message());
    }
};

} // namespace

// Each call returns a new, independent instance.
std::unique_ptr<ServiceControl> systemServiceControl()
{
    return std::make_unique<_CSystemdServiceControl>();
}

} // namespace Platform
