/*
 * Edits the IP channel's own file: the online check, the channel count, the listening port and the
 * block size. loadData reads the file and fills the form, and saveData validates the form and
 * returns the bytes and path for the caller to write. Both keep the shared usedDevices registry in
 * step: this channel's device is dropped before reading, and the new device is recorded only after
 * a successful read or check.
 */
#include "cipchannelsettigswidget.h"
#include "ui_cipchannelsettigswidget.h"

#include "cchanneluseddevices.h"
#include "channelipsettings.h"
#include "channelsettingsfile.h"
#include "channeltype.h"
#include "ipsettingsstream.h"
#include "globalpaths.h"
#include "messageboxes.h"
#include "ownip4addresses.h"

namespace {


} // namespace

CIpChannelSettigsWidget::CIpChannelSettigsWidget(QWidget* parent)
    : CChannelSettingsWidget(parent)
    , m_ui(new Ui::CIpChannelSettigsWidget)
{
    m_ui->setupUi(this);
    // Default-constructed settings set the form's starting values, so a missing file leaves the
    // defaults showing.
    const ChannelIpSettings defaults;
    m_ui->sbxMaxChannels->setRange(ChannelIpSettings::FewestChannels, ChannelIpSettings::MostChannels);
    m_ui->sbxMaxChannels->setValue(defaults.maxChannels);
    m_ui->sbxPort->setRange(IpSettingsStream::MinPort, IpSettingsStream::MaxPort);
    m_ui->sbxPort->setValue(defaults.port);
    m_ui->sbxBlockSize->setRange(ChannelIpSettings::MinBlockSizeKb, ChannelIpSettings::MaxBlockSizeKb);
    m_ui->sbxBlockSize->setSingleStep(ChannelIpSettings::BlockSizeStepKb);
    m_ui->sbxBlockSize->setValue(defaults.blockSizeKb);
    connect(m_ui->chbxCheckOnline, &QCheckBox::toggled, this, &CChannelSettingsWidget::dataChanged);
    for (QSpinBox* box : { m_ui->sbxMaxChannels, m_ui->sbxPort, m_ui->sbxBlockSize })
        connect(box, QOverload<int>::of(&QSpinBox::valueChanged), this, &CChannelSettingsWidget::dataChanged);
}

CIpChannelSettigsWidget::~CIpChannelSettigsWidget() = default;

QString CIpChannelSettigsWidget::saveData(QString* path, QByteArray* data) const
{
    ChannelIpSettings settings;
    settings.checkOnline = m_ui->chbxCheckOnline->isChecked();
    settings.maxChannels = m_ui->sbxMaxChannels->value();
    settings.port = m_ui->sbxPort->value();
    settings.blockSizeKb = m_ui->sbxBlockSize->value();
    // The check is told whether another channel type already uses the device these settings
    // derive.
    const QString error = settings.check(usedDevices->isUsedElsewhere(IpChannelType, settings.device()));
    if (!error.isEmpty())
        return error;
    *data = settings.toByteArray();
    *path = Global::channelIpFilePath();
    // The old device is replaced rather than added to, so a changed port does not stay registered.
    usedDevices->removeChannel(IpChannelType);
    usedDevices->add(IpChannelType, settings.device());
    return QString();
}

QString CIpChannelSettigsWidget::loadData()
{
    // Dropped first, so a missing, unreadable or damaged file leaves no device of this channel
    // registered.
    usedDevices->removeChannel(IpChannelType);
    QByteArray bytes;
    bool exists = false;
    const QString readError = readChannelSettingsFile(Global::channelIpFilePath(), &bytes, &exists);
    // For a missing file readError is empty, so this returns success and the form keeps its
    // current values.
    if (!exists || !readError.isEmpty())
        return readError;
    ChannelIpSettings settings;
    const QString error = settings.fromByteArray(bytes);
    if (!error.isEmpty())
        return error;
    m_ui->chbxCheckOnline->setChecked(settings.checkOnline);
    m_ui->sbxMaxChannels->setValue(settings.maxChannels);
    m_ui->sbxPort->setValue(settings.port);
    m_ui->sbxBlockSize->setValue(settings.blockSizeKb);
    usedDevices->add(IpChannelType, settings.device());
    return QString();
}

void CIpChannelSettigsWidget::setDisplayExtendedSettings(bool on)
{
    for (QWidget* widget : { static_cast<QWidget*>(m_ui->lPort), static_cast<QWidget*>(m_ui->sbxPort),
                             static_cast<QWidget*>(m_ui->lBlockSize), static_cast<QWidget*>(m_ui->sbxBlockSize) })
        widget->setVisible(on);
}

QStringList CIpChannelSettigsWidget::settingsFiles() const
{
    return { Global::settingsDir().relativeFilePath(Global::channelIpFilePath()) };
}

void CIpChannelSettigsWidget::on_pbnSelfIp_clicked()
{
    QString text;
    for (const OwnIp4Interface& own : ownIp4Addresses()) {
        text += QStringLiteral("\n%1:\n").arg(own.name);
        for (const QString& address : own.addresses)
            text += QStringLiteral("       %1\n").arg(address);
    }
    // Each interface gives a name line followed by indented addresses; with no interface at all
    // the text stays empty and a notice replaces it.
    text = text.isEmpty() ? tr("Не удалось найти ни один внешний сетевой интерфейс") : tr("Ваши IP адреса:\n") + text;
    showInformation(this, tr("IP адреса"), text, QMessageBox::Ok, QMessageBox::NoButton);
}
