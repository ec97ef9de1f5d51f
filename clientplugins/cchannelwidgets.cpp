/*
 * Gives both editor bases their constructors and defaults: extended settings are ignored and
 * canApply always permits applying until a subclass overrides them.
 */
#include "cchannelabonentsettingswidget.h"
#include "cchannelsettingswidget.h"

CChannelSettingsWidget::CChannelSettingsWidget(QWidget* parent)
    : QWidget(parent)
{
}

void CChannelSettingsWidget::setDisplayExtendedSettings(bool on)
{
    Q_UNUSED(on)
}

CChannelAbonentSettingsWidget::CChannelAbonentSettingsWidget(QWidget* parent)
    : QWidget(parent)
{
}

QString CChannelAbonentSettingsWidget::canApply()
{
    return QString();
}

void CChannelAbonentSettingsWidget::setDisplayExtendedSettings(bool on)
{
    Q_UNUSED(on)
}
