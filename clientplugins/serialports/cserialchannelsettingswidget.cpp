/*
 * Shared logic of the serial channel editors. The model owns the port list, the table and block
 * size box show it, and usedDevices is kept in step with the active ports. Shortcuts and double
 * click reach the same Add, Edit and Remove slots, and each slot ends in dataChanged. loadData
 * reads the settings file into model and form. saveData pulls the form into the model and returns
 * the path and bytes for the caller to write.
 */
#include "cserialchannelsettingswidget.h"

#include "cchanneluseddevices.h"
#include "ccomportdialog.h"
#include "channelsettingsfile.h"
#include "comsettingsstream.h"
#include "cserialportsmodel.h"
#include "globalformat.h"
#include "globalpaths.h"
#include "messageboxes.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QSpinBox>
#include <QTableView>

// WidgetWithChildrenShortcut makes the keys act only while focus is inside this editor.
CSerialChannelSettingsWidget::CSerialChannelSettingsWidget(std::unique_ptr<CSerialPortsModel> model, QWidget* parent)
    : CChannelSettingsWidget(parent)
    , m_model(std::move(model))
    , m_addShortcut(QKeySequence(Qt::CTRL + Qt::Key_N), this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut)
    , m_editShortcut(QKeySequence(Qt::Key_F2), this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut)
    , m_removeShortcut(QKeySequence(Qt::Key_Delete), this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut)
{
    connect(&m_addShortcut, &QShortcut::activated, this, &CSerialChannelSettingsWidget::on_pbnAdd_clicked);
    connect(&m_editShortcut, &QShortcut::activated, this, &CSerialChannelSettingsWidget::on_pbnEdit_clicked);
    connect(&m_removeShortcut, &QShortcut::activated, this, &CSerialChannelSettingsWidget::on_pbnRemove_clicked);
}

CSerialChannelSettingsWidget::~CSerialChannelSettingsWidget() = default;

// Must run before any other use, since the three widget pointers start null and are dereferenced
// unchecked.
void CSerialChannelSettingsWidget::setUpEditor(QTableView* ports, QSpinBox* blockSize, QLabel* blockSizeLabel)
{
    m_ports = ports;
    m_blockSize = blockSize;
    m_blockSizeLabel = blockSizeLabel;
    m_blockSize->setRange(ComSettingsStream::MinBlockSize, ComSettingsStream::MaxBlockSize);
    m_blockSize->setSingleStep(ComSettingsStream::BlockSizeStep);
    // This setValue runs before the connect below, so it reports no change. loadData's later
    // setValue does report one whenever the value differs.
    m_blockSize->setValue(m_model->blockSize());
    m_ports->setModel(m_model.get());
    // Port names are long on Linux ("/dev/ttyUSB0"): columns take the width of their texts.
    m_ports->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    connect(m_model.get(), &CSerialPortsModel::dataChangedByUser, this, &CChannelSettingsWidget::dataChanged);
    connect(m_ports, &QTableView::doubleClicked, this, &CSerialChannelSettingsWidget::on_pbnEdit_clicked);
    connect(m_blockSize, QOverload<int>::of(&QSpinBox::valueChanged), this, &CChannelSettingsWidget::dataChanged);
}

QString CSerialChannelSettingsWidget::saveData(QString* path, QByteArray* data) const
{
    // The block size goes into the model first, then the subclass's fields, so recordBytes sees
    // the form's values. save also rebuilds the registry entries.
    m_model->setBlockSize(m_blockSize->value());
    storeOwnFields();
    *data = m_model->save(usedDevices);
    *path = filePath();
    return QString();
}

QString CSerialChannelSettingsWidget::loadData()
{
    if (dropsEntriesBeforeReading())
        usedDevices->removeChannel(m_model->channelType());
    QByteArray bytes;
    bool exists = false;
    const QString readError = readChannelSettingsFile(filePath(), &bytes, &exists);
    // A missing or unreadable file returns before the model is touched, so the table keeps its
    // rows.
    if (!exists || !readError.isEmpty())
        return readError;
    const QString error = m_model->load(bytes, usedDevices);
    // The form is refreshed even when load reports a parse error, showing whatever the model kept.
    showOwnFields();
    m_blockSize->setValue(m_model->blockSize());
    return error;
}

void CSerialChannelSettingsWidget::setDisplayExtendedSettings(bool on)
{
    // The model resets because the column count changes, from 2 to 7 columns.
    m_model->setExtended(on);
    m_blockSizeLabel->setVisible(on);
    m_blockSize->setVisible(on);
}

QStringList CSerialChannelSettingsWidget::settingsFiles() const
{
    // The path is given relative to the settings directory.
    return { Global::settingsDir().relativeFilePath(filePath()) };
}

void CSerialChannelSettingsWidget::on_pbnAdd_clicked()
{
    // Add starts from a default record with no loaded name, so the own-name exemption never
    // applies.
    CComPortDialog dialog(m_model.get(), usedDevices, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    ComPortSettings port;
    dialog.save(&port);
    m_model->add(port);
    emit dataChanged();
}

void CSerialChannelSettingsWidget::on_pbnEdit_clicked()
{
    const QModelIndex current = m_ports->currentIndex();
    if (!current.isValid())
        return QApplication::beep();
    CComPortDialog dialog(m_model.get(), usedDevices, this);
    // The dialog moves the registry entry itself on Apply, and the model row is updated
    // afterwards.
    dialog.load(m_model->port(current));
    if (dialog.exec() != QDialog::Accepted)
        return;
    ComPortSettings port;
    dialog.save(&port);
    m_model->edit(current, port);
    emit dataChanged();
}

void CSerialChannelSettingsWidget::on_pbnRemove_clicked()
{
    // selectedRows counts only rows selected across all columns.
    const QModelIndexList rows = m_ports->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return QApplication::beep();
    // pluralForm picks the word form from the row count.
    const QString text = tr("Вы действительно хотите удалить %1 %2")
                             .arg(rows.size())
                             .arg(Global::pluralForm(rows.size(), tr("COM порт"), tr("COM порта"), tr("COM портов")));
    if (showConfirmation(this, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) != QMessageBox::Yes)
        return;
    m_model->remove(rows, usedDevices);
    emit dataChanged();
}
