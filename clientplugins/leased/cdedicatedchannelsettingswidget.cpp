/*
 * Specialises the serial channel editor for dedicated lines. The base class gets a
 * CDedicatedPortsModel along with the port table and block-size widgets, and this class adds only
 * the keep-connection check box, which storeOwnFields copies into the model and showOwnFields
 * copies back.
 */
#include "cdedicatedchannelsettingswidget.h"
#include "ui_cdedicatedchannelsettingswidget.h"

#include "cdedicatedportsmodel.h"
#include "globalpaths.h"

CDedicatedChannelSettingsWidget::CDedicatedChannelSettingsWidget(QWidget* parent)
    : CSerialChannelSettingsWidget(std::unique_ptr<CSerialPortsModel>(new CDedicatedPortsModel), parent)
    , m_ui(new Ui::CDedicatedChannelSettingsWidget)
{
    m_ui->setupUi(this);
    setUpEditor(m_ui->tvPorts, m_ui->sbxBlockSize, m_ui->lBlockSize);
    // The check box is this class's only own field, so it alone is wired to dataChanged here.
    connect(m_ui->chbxKeepConnection, &QCheckBox::toggled, this, &CChannelSettingsWidget::dataChanged);
}

CDedicatedChannelSettingsWidget::~CDedicatedChannelSettingsWidget() = default;

QString CDedicatedChannelSettingsWidget::filePath() const
{
    return Global::channelDedicatedFilePath();
}

CDedicatedPortsModel& CDedicatedChannelSettingsWidget::dedicatedModel() const
{
    // The cast holds because the constructor hands the base class a CDedicatedPortsModel.
    return static_cast<CDedicatedPortsModel&>(model());
}

void CDedicatedChannelSettingsWidget::storeOwnFields() const
{
    dedicatedModel().setKeepConnection(m_ui->chbxKeepConnection->isChecked());
}

void CDedicatedChannelSettingsWidget::showOwnFields()
{
    m_ui->chbxKeepConnection->setChecked(dedicatedModel().keepConnection());
}
