#pragma once

#include "cchannelsettingswidget.h"
#include "cmodalanswerer.h"
#include "comportsettings.h"
#include "cpanelhost.h"
#include "crecordbytes.h"
#include "paneltree.h"

#include <QAbstractItemModel>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QList>
#include <QPushButton>
#include <QTableView>
#include <QTimer>

#include <functional>
#include <memory>

// What the tests of the two serial panels share: settings files written field by field
// from their layout, and the port dialog driven the way an operator would.
namespace SerialPanelFixture {

inline ComPortSettings port(const QString& name, bool active = true, int baudRate = 9600)
{
    ComPortSettings settings;
    settings.active = active;
    settings.port = name;
    settings.initString = QStringLiteral("ATZ\\r");
    settings.baudRate = baudRate;
    settings.flowControl = 2;
    settings.dataBits = 7;
    settings.parity = 3;
    settings.stopBits = 2;
    return settings;
}

inline QList<ComPortSettings> ports(int count, bool active = true)
{
    QList<ComPortSettings> list;
    for (int i = 0; i < count; ++i)
        list << port(QStringLiteral("/dev/ttyS%1").arg(i), active);
    return list;
}

inline CRecordBytes& portBytes(CRecordBytes& bytes, const ComPortSettings& p)
{
    return bytes.boolean(p.active).str(p.port).str(p.initString).i32(p.baudRate).i32(p.flowControl)
        .i32(p.dataBits).i32(p.parity).i32(p.stopBits);
}

inline QByteArray comFile(qint32 blockSize, const QList<ComPortSettings>& ports)
{
    CRecordBytes bytes;
    bytes.i32(3).i32(ports.size()).i32(blockSize);
    for (const ComPortSettings& p : ports)
        portBytes(bytes, p);
    return bytes.data();
}

inline QByteArray dedicatedFile(bool keepConnection, qint32 blockSize, const QList<ComPortSettings>& ports)
{
    CRecordBytes bytes;
    bytes.i32(2).i32(ports.size()).boolean(keepConnection).i32(blockSize);
    for (const ComPortSettings& p : ports)
        portBytes(bytes, p);
    return bytes.data();
}

// The port dialog as the operator fills it: a port name typed, the active box, Apply.
struct PortEntry
{
    QString name;
    bool active = true;
};

inline void fillAndApply(QDialog* dialog, const PortEntry& entry)
{
    dialog->findChild<QComboBox*>(QStringLiteral("cbxPort"))->setEditText(entry.name);
    dialog->findChild<QCheckBox*>(QStringLiteral("chbxActive"))->setChecked(entry.active);
    dialog->findChild<QPushButton*>(QStringLiteral("pbnApply"))->click();
}

// Runs each queued step on the port dialog when it is the active modal window (again
// after a warning closed), and cancels the dialog once the steps are used up. A step runs
// outside the answerer's poll, so that the answerer can close a warning the step causes.
class CDialogScript
{
public:
    explicit CDialogScript(CModalAnswerer& answerer)
    {
        answerer.onDialog = [this](QDialog* dialog) {
            if (m_busy)
                return;
            if (m_steps.isEmpty())
                return dialog->reject();
            m_busy = true;
            QTimer::singleShot(0, dialog, [this, dialog, step = m_steps.takeFirst()] {
                step(dialog);
                m_busy = false;
            });
        };
    }

    void then(std::function<void(QDialog*)> step) { m_steps << step; }
    void apply(const PortEntry& entry)
    {
        then([entry](QDialog* dialog) { fillAndApply(dialog, entry); });
    }

private:
    QList<std::function<void(QDialog*)>> m_steps;
    bool m_busy = false;
};

// A channel editor of the plug-in that has loaded the settings file just written.
inline std::unique_ptr<CChannelSettingsWidget> loadedWidget(CPanelHost& host, CChannelSettingsPlugin* plugin,
                                                            const QString& fileName, const QByteArray& file)
{
    PanelTree::write(fileName, file);
    auto widget = host.channelWidget(plugin);
    const QString error = widget->loadData();
    if (!error.isEmpty())
        qWarning("%s", qPrintable(error));
    return widget;
}

inline QTableView* portTable(QWidget* widget)
{
    return widget->findChild<QTableView*>(QStringLiteral("tvPorts"));
}

inline QStringList column(const QTableView* view, int column)
{
    QStringList texts;
    for (int row = 0; row < view->model()->rowCount(); ++row)
        texts << view->model()->index(row, column).data().toString();
    return texts;
}

} // namespace SerialPanelFixture
