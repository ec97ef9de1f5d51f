#pragma once

#include "comportsettings.h"

#include <QDialog>

#include <memory>

namespace Ui {
class CComPortDialog;
}

class CChannelUsedDevices;
class CSerialPortsModel;

// Edits one COM port of a serial channel's table (modem or dedicated line, by the
// model's channel type). Apply refuses an empty name, a name another row has, and an
// active port that another channel type uses; an accepted dialog moves the port's
// registry entry to its new name. Escape closes it only when "closeChildWindows" is
// set in the user's own desktop settings (CDesktopSettings). GUI thread only, modal.
class CComPortDialog : public QDialog
{
    Q_OBJECT

public:
    CComPortDialog(const CSerialPortsModel* model, CChannelUsedDevices* devices, QWidget* parent = nullptr);
    ~CComPortDialog() override;

    void load(const ComPortSettings& port);
    void save(ComPortSettings* port) const;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private slots:
    void on_chbxExtended_toggled(bool checked);
    void on_pbnApply_clicked();

private:
    Q_DISABLE_COPY(CComPortDialog)

    void warn(const QString& text);

    std::unique_ptr<Ui::CComPortDialog> m_ui;
    const CSerialPortsModel* m_model;
    QString m_editedPort;
    CChannelUsedDevices* m_usedDevices;
};

// The dedicated line edits its ports with the same dialog under its own channel type.
using CDedicatedPortDialog = CComPortDialog;
