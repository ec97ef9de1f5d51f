#include "elevation.h"

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <atomic>

#include <unistd.h>

namespace Platform {

namespace {

std::atomic_int elevatedOverride { -1 };

} // namespace

bool isElevated()
{
    const int forced = elevatedOverride;
    if (forced >= 0)
        return forced == 1;
    return geteuid() == 0;
}

bool startElevated(const QString& program, QString* error)
{
    const QString pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
    if (pkexec.isEmpty()) {
        *error = QStringLiteral("не найдена программа pkexec");
        return false;
    }
    QStringList arguments { QStringLiteral("/usr/bin/env") };
    for (const char* name : { "DISPLAY", "XAUTHORITY" }) {
        if (qEnvironmentVariableIsSet(name))
            arguments << QStringLiteral("%1=%2").arg(QLatin1String(name), qEnvironmentVariable(name));
    }
    arguments << program;
    if (!QProcess::startDetached(pkexec, arguments)) {
        *error = QStringLiteral("не удалось запустить %1").arg(pkexec);
        return false;
    }
    return true;
}

void setElevatedOverride(int elevated)
{
    elevatedOverride = elevated;
}

} // namespace Platform
