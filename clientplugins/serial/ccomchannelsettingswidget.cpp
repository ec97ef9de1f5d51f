/*
 * Modem channel editor: gives the shared serial editor a modem port model, builds its form, then
 * hands the form's widgets to setUpEditor, which needs setupUi to have run first.
 */
#include "ccomchannelsettingswidget.h"
#include "ui_ccomchannelsettingswidget.h"

#include "ccomportsmodel.h"
#include "globalpaths.h"

CComChannelSettingsWidget::CComChannelSettingsWidget(QWidget* parent)
    : CSerialChannelSettingsWidget(std::unique_ptr<CSerialPortsModel>(new CComPortsModel), parent)
    , m_ui(new Ui::CComChannelSettingsWidget)
{
    m_ui->setupUi(this);
    setUpEditor(m_ui->tvPorts, m_ui->sbxBlockSize, m_ui->lBlockSize);
}

CComChannelSettingsWidget::~CComChannelSettingsWidget() = default;

QString CComChannelSettingsWidget::filePath() const
{
    return Global::channelComFilePath();
}
