/*
 * Stands in for the service manager in tests, keeping a map from service name to active flag
 * behind one mutex so that tests and the code under test may call it from different threads.
 * setService seeds the names, startService and stopService go through change, and isActive reads
 * the flag back.
 */
#pragma once

#include "servicecontrol.h"

#include <QMap>
#include <QMutex>

// The service manager for tests: knows the services it is given, with their state.
class CFakeServiceControl : public Platform::ServiceControl
{
public:
    void setService(const QString& name, bool active)
    {
        QMutexLocker lock(&m_mutex);
        m_active[name] = active;
    }
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_active.clear();
    }
    bool isActive(const QString& name) const
    {
        QMutexLocker lock(&m_mutex);
        // A name never given to setService reads as inactive, since value returns false for a
        // missing key.
        return m_active.value(name);
    }

    Result startService(const QString& name) override { return change(name, true); }
    Result stopService(const QString& name) override { return change(name, false); }

private:
    // An unknown name fails with NotFound; stopping a service that is not active fails with
    // ActionFailed; starting an already active one succeeds and leaves it active.
    Result change(const QString& name, bool start)
    {
        QMutexLocker lock(&m_mutex);
        Result result;
        if (!m_active.contains(name)) {
            result.failure = Result::NotFound;
            result.systemText = QStringLiteral("Unit %1.service not found").arg(name);
        } else if (!start && !m_active.value(name)) {
            result.failure = Result::ActionFailed;
            result.systemText = QStringLiteral("Служба не запущена (inactive)");
        } else {
            m_active[name] = start;
        }
        return result;
    }

    mutable QMutex m_mutex;
    QMap<QString, bool> m_active;
};
