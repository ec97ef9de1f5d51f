/*
 * Ties the dedicated-line channel type to its two editors and decides when two abonent blobs mean
 * the same remote end. The port-sharing switch comes from the client's settings and is read
 * lazily, at the first comparison.
 */
#include "cdedicatedchannelsettingsplugin.h"

#include "cdedicatedabonentsettingswidget.h"
#include "cdedicatedchannelsettingswidget.h"
#include "channeltype.h"
#include "csettings.h"

#include <QCoreApplication>

namespace {

bool readUseOnePortForSeveralAbonents()
{
    const QString key = QStringLiteral("Details/linkLeasedUseOnePortForSeveralAbonents");
    CSettings settings;
    if (settings.contains(key))
        return settings.value(key, false).toBool();
    // A missing key is written with its default, false, so later reads find it present.
    settings.setValue(key, false);
    return false;
}

} // namespace

int CDedicatedChannelSettingsPlugin::type()
{
    return DedicatedChannelType;
}

QString CDedicatedChannelSettingsPlugin::name()
{
    return QCoreApplication::translate("CDedicatedChannelSettingsPlugin", "Выделенный канал");
}

CChannelAbonentSettingsWidget* CDedicatedChannelSettingsPlugin::createAbonentSettingsWidget()
{
    return new CDedicatedAbonentSettingsWidget;
}

CChannelSettingsWidget* CDedicatedChannelSettingsPlugin::createChannelSettingsWidget()
{
    return new CDedicatedChannelSettingsWidget;
}

bool CDedicatedChannelSettingsPlugin::isSameAbonent(const QByteArray& first, const QByteArray& second)
{
    // This is a function-local static, so a change to the key takes effect only in a new process.
    static const bool useOnePortForSeveralAbonents = readUseOnePortForSeveralAbonents();
    return !useOnePortForSeveralAbonents && first == second;
}
