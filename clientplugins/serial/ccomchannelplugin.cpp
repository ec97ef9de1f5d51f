/*
 * Describes the modem channel to the settings host: its type, its translated name, the two editor
 * factories, and abonent matching by telephone number.
 */
#include "ccomchannelplugin.h"

#include "abonentcomsettings.h"
#include "ccomabonentsettingswidget.h"
#include "ccomchannelsettingswidget.h"
#include "channeltype.h"

#include <QCoreApplication>

int CComChannelPlugin::type()
{
    return ModemChannelType;
}

QString CComChannelPlugin::name()
{
    return QCoreApplication::translate("CComChannelPlugin", "Коммутируемый канал");
}

CChannelAbonentSettingsWidget* CComChannelPlugin::createAbonentSettingsWidget()
{
    return new CComAbonentSettingsWidget;
}

CChannelSettingsWidget* CComChannelPlugin::createChannelSettingsWidget()
{
    return new CComChannelSettingsWidget;
}

bool CComChannelPlugin::isSameAbonent(const QByteArray& first, const QByteArray& second)
{
    AbonentComSettings one;
    AbonentComSettings other;
    // A blob that fails to parse never matches, not even an identical one. Ports are ignored, so
    // records differing only in ports count as one abonent.
    return one.fromByteArray(first).isEmpty() && other.fromByteArray(second).isEmpty() && one.number == other.number;
}
