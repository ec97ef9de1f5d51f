/*
 * Edits one abonent's dedicated-line port as a combo box that is filled once, at construction,
 * from the active ports of the dedicated channel's file. The port list and its timestamp are
 * file-scope statics, so every editor shares one refresh. saveData and canApply build an
 * AbonentDedicatedSettings from the current text, and loadData parses a blob and selects the port
 * it names.
 */
#include "cdedicatedabonentsettingswidget.h"
#include "ui_cdedicatedabonentsettingswidget.h"

#include "abonentdedicatedsettings.h"
#include "channeldedicatedsettings.h"
#include "activeports.h"
#include "globalpaths.h"

namespace {

// The active ports of "channelDedicated.conf", shared by every abonent editor.
QStringList g_cachedPorts;
// Passed along with the list to refreshActivePorts, which keeps the two in step.
QDateTime g_cachedPortsTime;

} // namespace

CDedicatedAbonentSettingsWidget::CDedicatedAbonentSettingsWidget(QWidget* parent)
    : CChannelAbonentSettingsWidget(parent)
    , m_ui(new Ui::CDedicatedAbonentSettingsWidget)
{
    m_ui->setupUi(this);
    refreshActivePorts<ChannelDedicatedSettings>(Global::channelDedicatedFilePath(), &g_cachedPorts, &g_cachedPortsTime);
    m_ui->cbxPort->addItems(g_cachedPorts);
}

CDedicatedAbonentSettingsWidget::~CDedicatedAbonentSettingsWidget() = default;

QByteArray CDedicatedAbonentSettingsWidget::saveData() const
{
    AbonentDedicatedSettings settings;
    settings.port = m_ui->cbxPort->currentText();
    return settings.toByteArray();
}

QString CDedicatedAbonentSettingsWidget::loadData(const QByteArray& data)
{
    AbonentDedicatedSettings settings;
    const QString error = settings.fromByteArray(data);
    if (!error.isEmpty())
        return error;
    // A stored port that is no longer active gives findText -1, which leaves no selection, so
    // currentText, and with it saveData's port, is empty.
    m_ui->cbxPort->setCurrentIndex(m_ui->cbxPort->findText(settings.port, Qt::MatchExactly | Qt::MatchCaseSensitive));
    return QString();
}

QString CDedicatedAbonentSettingsWidget::canApply()
{
    AbonentDedicatedSettings settings;
    settings.port = m_ui->cbxPort->currentText();
    return settings.check();
}

QString CDedicatedAbonentSettingsWidget::prettySettings() const
{
    return tr("Порт: %1").arg(m_ui->cbxPort->currentText());
}
