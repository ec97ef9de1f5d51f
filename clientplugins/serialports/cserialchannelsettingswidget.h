#pragma once

#include "cchannelsettingswidget.h"

#include <QShortcut>

#include <memory>

class CSerialPortsModel;
class QLabel;
class QSpinBox;
class QTableView;

// What the modem and dedicated-line channel editors share: the port table with Add
// (Ctrl+N), Edit (F2, double click) and Remove (Delete), the outgoing block size, and
// the reading of their settings file. A subclass builds its form, then calls
// setUpEditor with the form's widgets. GUI thread only.
class CSerialChannelSettingsWidget : public CChannelSettingsWidget
{
    Q_OBJECT

public:
    QString saveData(QString* path, QByteArray* data) const override;
    // Registers the active ports of the file read; a file missing or unreadable leaves
    // the registry alone unless dropsEntriesBeforeReading says otherwise.
    QString loadData() override;
    void setDisplayExtendedSettings(bool on) override;
    QStringList settingsFiles() const override;

protected:
    CSerialChannelSettingsWidget(std::unique_ptr<CSerialPortsModel> model, QWidget* parent);
    ~CSerialChannelSettingsWidget() override;

    void setUpEditor(QTableView* ports, QSpinBox* blockSize, QLabel* blockSizeLabel);

    virtual QString filePath() const = 0;
    // Whether loadData drops the channel type's registry entries before it reads, also
    // when the file is missing: so the modem editor, not the dedicated-line one.
    virtual bool dropsEntriesBeforeReading() const = 0;
    // The subclass's own fields between form and record, around save and load.
    virtual void storeOwnFields() const {}
    virtual void showOwnFields() {}

    CSerialPortsModel& model() const { return *m_model; }

private slots:
    void on_pbnAdd_clicked();
    void on_pbnEdit_clicked();
    void on_pbnRemove_clicked();

private:
    Q_DISABLE_COPY(CSerialChannelSettingsWidget)

    std::unique_ptr<CSerialPortsModel> m_model;
    QShortcut m_addShortcut;
    QShortcut m_editShortcut;
    QShortcut m_removeShortcut;
    QTableView* m_ports = nullptr;
    QSpinBox* m_blockSize = nullptr;
    QLabel* m_blockSizeLabel = nullptr;
};
