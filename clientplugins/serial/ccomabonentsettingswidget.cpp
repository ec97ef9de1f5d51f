/*
 * Edits one abonent's modem record: a number field and the chosen port list m_ports. The ports
 * menu toggles m_ports, and updatePorts mirrors the list into the ports field. Construction
 * refreshes a library-wide cache of active ports from the modem channel file, and both the menu
 * and canApply read that cache. loadData fills the form from a blob and saveData builds a blob
 * from the form.
 */
#include "ccomabonentsettingswidget.h"
#include "ui_ccomabonentsettingswidget.h"

#include "abonentcomsettings.h"
#include "channelcomsettings.h"
#include "activeports.h"
#include "globalpaths.h"

#include <QAction>
#include <QCursor>
#include <QMenu>
#include <QMouseEvent>
#include <QToolTip>

namespace {

// The active ports of "channelCom.conf", shared by every abonent editor of the library.
QStringList g_cachedActivePorts;
// Modification time of the file at the last read. It stays null until a read succeeds, which makes
// the next editor read the file no matter its time.
QDateTime g_cachedActivePortsTime;

} // namespace

CComAbonentSettingsWidget::CComAbonentSettingsWidget(QWidget* parent)
    : CChannelAbonentSettingsWidget(parent)
    , m_ui(new Ui::CComAbonentSettingsWidget)
{
    m_ui->setupUi(this);
    m_ui->lHelp->installEventFilter(this);
    // Every new editor calls this, but the file is parsed again only when its time is later than
    // the cached one, so editors share one read.
    refreshActivePorts<ChannelComSettings>(Global::channelComFilePath(), &g_cachedActivePorts, &g_cachedActivePortsTime);
}

CComAbonentSettingsWidget::~CComAbonentSettingsWidget() = default;

QByteArray CComAbonentSettingsWidget::saveData() const
{
    AbonentComSettings settings;
    settings.number = m_ui->leNumber->text();
    settings.ports = m_ports;
    return settings.toByteArray();
}

QString CComAbonentSettingsWidget::loadData(const QByteArray& data)
{
    AbonentComSettings settings;
    // On a parse error the number field and m_ports keep their previous values, and the error goes
    // back to the caller.
    const QString error = settings.fromByteArray(data);
    if (!error.isEmpty())
        return error;
    m_ui->leNumber->setText(settings.number);
    m_ports = settings.ports;
    updatePorts();
    return QString();
}

QString CComAbonentSettingsWidget::canApply()
{
    // The ports field names the chosen ports, "any", or nothing before a choice.
    AbonentComSettings settings;
    settings.number = m_ui->leNumber->text();
    // Only whether the field is empty matters here. Its display text, e.g. "COM1; COM2; " or
    // "Любой", becomes a one-entry list, while an empty field gives an empty list.
    if (!m_ui->lePorts->text().isEmpty())
        settings.ports = QStringList { m_ui->lePorts->text() };
    // The flag tells check whether the channel file listed any active port at its last read.
    return settings.check(!g_cachedActivePorts.isEmpty());
}

QString CComAbonentSettingsWidget::prettySettings() const
{
    return tr("Номер: %1, Порт: %2").arg(m_ui->leNumber->text(), m_ui->lePorts->text());
}

bool CComAbonentSettingsWidget::eventFilter(QObject* watched, QEvent* event)
{
    // A left click on the help label shows its tooltip at the cursor at once, without waiting for
    // hover. The event is consumed so the label gets nothing else.
    if (watched == m_ui->lHelp && event->type() == QEvent::MouseButtonRelease
        && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        QToolTip::showText(QCursor::pos(), m_ui->lHelp->toolTip(), m_ui->lHelp);
        return true;
    }
    return CChannelAbonentSettingsWidget::eventFilter(watched, event);
}

void CComAbonentSettingsWidget::on_tbnPorts_clicked()
{
    QMenu menu(this);
    QAction* any = menu.addAction(tr("Любой"));
    any->setCheckable(true);
    // "Any" is checked exactly when no port is chosen, and triggering it clears the list.
    any->setChecked(m_ports.isEmpty());
    connect(any, &QAction::triggered, this, &CComAbonentSettingsWidget::anyPortClicked);
    for (const QString& name : qAsConst(g_cachedActivePorts)) {
        QAction* action = menu.addAction(name);
        action->setCheckable(true);
        // A chosen port that is missing from the cached active list gets no menu entry, yet stays
        // in m_ports until "any" clears it.
        action->setChecked(m_ports.contains(name));
        connect(action, &QAction::toggled, this, &CComAbonentSettingsWidget::portChecked);
    }
    menu.exec(m_ui->tbnPorts->mapToGlobal(m_ui->tbnPorts->rect().bottomRight()));
}

void CComAbonentSettingsWidget::portChecked(bool checked)
{
    // The sender is a menu action whose text is the port name; a call from anything else is
    // ignored.
    const auto* action = qobject_cast<QAction*>(sender());
    if (!action)
        return;
    // No duplicate check is needed, because the action's checked state mirrors membership, so a
    // check arrives only for a port not yet listed.
    if (checked)
        m_ports.append(action->text());
    else
        m_ports.removeOne(action->text());
    updatePorts();
}

void CComAbonentSettingsWidget::anyPortClicked()
{
    m_ports.clear();
    updatePorts();
}

void CComAbonentSettingsWidget::updatePorts()
{
    // Each name ends with "; ", e.g. ports COM1 and COM3 give "COM1; COM3; ".
    QString text;
    for (const QString& name : qAsConst(m_ports))
        text += QStringLiteral("%1; ").arg(name);
    m_ui->lePorts->setText(m_ports.isEmpty() ? tr("Любой") : text);
}
