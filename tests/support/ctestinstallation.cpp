#include "ctestinstallation.h"

#include "globalpaths.h"

#include <QDirIterator>
#include <QFile>
#include <QSettings>

CTestInstallation::CTestInstallation()
{
    QDir root(m_dir.path());
    root.mkpath(QStringLiteral("bin"));
    root.mkpath(QStringLiteral("settings"));
    root.mkpath(QStringLiteral("data"));
    activate();
}

void CTestInstallation::activate() const
{
    Global::setApplicationDirOverride(binDir());
}

void CTestInstallation::writeSetting(const QString& key, const QVariant& value) const
{
    QSettings settings(path(QStringLiteral("settings/settings.ini")), QSettings::IniFormat);
    settings.setValue(key, value);
    settings.sync();
}

QVariant CTestInstallation::readSetting(const QString& key) const
{
    QSettings settings(path(QStringLiteral("settings/settings.ini")), QSettings::IniFormat);
    return settings.value(key);
}

QString CTestInstallation::logText() const
{
    QString text;
    QDirIterator logs(path(QStringLiteral("data")), { QStringLiteral("*.log") }, QDir::Files, QDirIterator::Subdirectories);
    while (logs.hasNext()) {
        QFile file(logs.next());
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll());
    }
    return text;
}
