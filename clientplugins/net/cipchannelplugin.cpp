/*
 * Ties the IP channel type to its abonent and channel editors and offers ping for abonents,
 * handing it to the abonent editor's static ping.
 */
#include "cipchannelplugin.h"

#include "channeltype.h"
#include "cipabonentsettingswidget.h"
#include "cipchannelsettigswidget.h"

#include <QCoreApplication>

int CIPChannelPlugin::type()
{
    return IpChannelType;
}

QString CIPChannelPlugin::name()
{
    return QCoreApplication::translate("CIPChannelPlugin", "IP-канал");
}

CChannelAbonentSettingsWidget* CIPChannelPlugin::createAbonentSettingsWidget()
{
    return new CIPAbonentSettingsWidget;
}

CChannelSettingsWidget* CIPChannelPlugin::createChannelSettingsWidget()
{
    return new CIpChannelSettigsWidget;
}

bool CIPChannelPlugin::isSameAbonent(const QByteArray& first, const QByteArray& second)
{
    // Unlike the dedicated line, no option lets abonents share a blob, and any byte difference,
    // even in the port alone, makes two abonents.
    return first == second;
}

bool CIPChannelPlugin::canPing()
{
    return true;
}

void CIPChannelPlugin::ping(const QByteArray& abonentSettings)
{
    CIPAbonentSettingsWidget::ping(abonentSettings);
}
