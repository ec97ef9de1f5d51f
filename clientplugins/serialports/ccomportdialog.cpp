/*
 * Dialog that edits one ComPortSettings. load copies a record into the form and remembers its
 * original name, and save reads the form back. Apply validates the record through check, then
 * updates the shared used-devices registry and accepts. The port box lists the serial ports
 * present now, and the expert fields stay hidden until the extended box is ticked.
 */
#include "ccomportdialog.h"
#include "ui_ccomportdialog.h"

#include "cchanneluseddevices.h"
#include "cdesktopsettings.h"
#include "cserialportsmodel.h"
#include "messageboxes.h"

#include <QKeyEvent>
#include <QSerialPortInfo>

namespace {

// Any row outside 0..count-1 is ignored, e.g. the -1 that indexOf returns for a value not found.
void setRowIfKnown(QComboBox* box, int row)
{
    if (row >= 0 && row < box->count())
        box->setCurrentIndex(row);
}

} // namespace

CComPortDialog::CComPortDialog(const CSerialPortsModel* model, CChannelUsedDevices* devices, QWidget* parent)
    : QDialog(parent)
    , m_ui(new Ui::CComPortDialog)
    , m_model(model)
    , m_usedDevices(devices)
{
    m_ui->setupUi(this);
    // Without CustomizeWindowHint X11 window managers keep their own buttons.
    setWindowFlags((windowFlags() | Qt::CustomizeWindowHint)
                   & ~(Qt::WindowContextHelpButtonHint | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    connect(m_ui->pbnCancel, &QPushButton::clicked, this, &QDialog::reject);
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        m_ui->cbxPort->addItem(info.systemLocation());
    for (int rate : ComPortSettings::baudRates())
        m_ui->cbxBaudRate->addItem(QString::number(rate));
    // The last rate in the list is the default for a new port.
    m_ui->cbxBaudRate->setCurrentIndex(m_ui->cbxBaudRate->count() - 1);
    on_chbxExtended_toggled(false);
}

CComPortDialog::~CComPortDialog() = default;

void CComPortDialog::load(const ComPortSettings& port)
{
    m_ui->chbxActive->setChecked(port.active);
    // A port not present now is kept as the box's edit text instead of a listed row.
    const int portRow = m_ui->cbxPort->findText(port.port, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (portRow >= 0)
        m_ui->cbxPort->setCurrentIndex(portRow);
    else
        m_ui->cbxPort->setEditText(port.port);
    // The name before editing. Apply uses it to let a row keep its own name and to drop its old
    // registry entry. For an added port it stays empty.
    m_editedPort = port.port;

    const int baudRow = m_ui->cbxBaudRate->findText(QString::number(port.baudRate), Qt::MatchExactly);
    // An unlisted rate falls back to the last rate, as for a new port.
    m_ui->cbxBaudRate->setCurrentIndex(baudRow >= 0 ? baudRow : m_ui->cbxBaudRate->count() - 1);
    // A record never edited holds -1 everywhere: the form's defaults stay then.
    setRowIfKnown(m_ui->cbxFlowControl, port.flowControl);
    // The row is dataBits minus MinDataBits, so the box must list consecutive values from
    // MinDataBits up. save reads the number back from the row's text.
    setRowIfKnown(m_ui->cbxDataBits, port.dataBits - ComPortSettings::MinDataBits);
    // Parity and stop bits map by position in their value lists, which the boxes' rows must
    // follow.
    setRowIfKnown(m_ui->cbxParity, ComPortSettings::parities().indexOf(port.parity));
    setRowIfKnown(m_ui->cbxStopBits, ComPortSettings::stopBitsValues().indexOf(port.stopBits));
    m_ui->leInitString->setText(port.initString);
}

void CComPortDialog::save(ComPortSettings* port) const
{
    port->active = m_ui->chbxActive->isChecked();
    port->port = m_ui->cbxPort->currentText();
    port->baudRate = m_ui->cbxBaudRate->currentText().toInt();
    port->flowControl = m_ui->cbxFlowControl->currentIndex();
    port->dataBits = m_ui->cbxDataBits->currentText().toInt();
    // When no row is chosen (index -1), value falls back to the first entry of the list.
    port->parity = ComPortSettings::parities().value(m_ui->cbxParity->currentIndex(), ComPortSettings::parities().first());
    port->stopBits =
        ComPortSettings::stopBitsValues().value(m_ui->cbxStopBits->currentIndex(), ComPortSettings::stopBitsValues().first());
    port->initString = m_ui->leInitString->text();
}

void CComPortDialog::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        // Escape is swallowed unless the setting is on. Other keys, and Escape when the setting is
        // on, go on to QDialog.
        if (!CDesktopSettings().value(QStringLiteral("closeChildWindows"), false).toBool())
            return;
    }
    QDialog::keyPressEvent(event);
}

void CComPortDialog::on_chbxExtended_toggled(bool checked)
{
    // The constructor hides these at start by calling this slot with false.
    const QList<QWidget*> expert = { m_ui->lFlowControl, m_ui->cbxFlowControl, m_ui->lDataBits, m_ui->cbxDataBits,
                                     m_ui->lParity, m_ui->cbxParity, m_ui->lStopBits, m_ui->cbxStopBits,
                                     m_ui->lInitString, m_ui->leInitString };
    for (QWidget* widget : expert)
        widget->setVisible(checked);
}

void CComPortDialog::on_pbnApply_clicked()
{
    ComPortSettings port;
    save(&port);
    // The duplicate test skips the row's own old name, so saving an unchanged port is not refused.
    const QString error = port.check(port.port != m_editedPort && m_model->containsPort(port.port),
                                     m_usedDevices->isUsedElsewhere(m_model->channelType(), port.port));
    if (!error.isEmpty())
        return warn(error);
    // The old name is always removed and the new one added only if active, so a renamed or
    // deactivated port leaves no stale entry.
    m_usedDevices->remove(m_model->channelType(), m_editedPort);
    if (port.active)
        m_usedDevices->add(m_model->channelType(), port.port);
    accept();
}

void CComPortDialog::warn(const QString& text)
{
    showAttention(this, text, QMessageBox::Ok, QMessageBox::NoButton);
    m_ui->cbxPort->setFocus();
}
