#pragma once

#include "comportsettings.h"
#include "comsettingsstream.h"

#include <QAbstractTableModel>
#include <QByteArray>
#include <QList>
#include <QModelIndexList>
#include <QString>

class CChannelUsedDevices;

// The COM ports of a serial channel's settings file while the operator edits them, one
// row per port: "Порт" (with the active check box) and "Скорость", and in the extended
// view the flow control, data bits, parity, stop bits and init string. It keeps the
// device registry under its channel type: after load and save exactly the table's
// active ports are registered. The file's record is the subclass's. GUI thread only.
class CSerialPortsModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    int channelType() const { return m_channelType; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // Only the check box of column 0: the port's active flag; the registry waits for
    // the next save or load.
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

    void setExtended(bool extended);

    // Registers the active ports and returns the file's content.
    QByteArray save(CChannelUsedDevices* devices) const;
    // Replaces the table with the file's content (what the parser kept on an error) and
    // registers its active ports; returns the parser's text.
    QString load(const QByteArray& data, CChannelUsedDevices* devices);

    bool containsPort(const QString& name) const;
    ComPortSettings port(const QModelIndex& index) const;
    void add(const ComPortSettings& port);
    void edit(const QModelIndex& index, const ComPortSettings& port);
    // Drops the rows and their registry entries, active or not.
    void remove(QModelIndexList rows, CChannelUsedDevices* devices);

    int blockSize() const { return m_blockSize; }
    void setBlockSize(int blockSize) { m_blockSize = blockSize; }

signals:
    void dataChangedByUser();

protected:
    explicit CSerialPortsModel(int channelType);

    // The file's record from the table, and the table from a file (the parser's text).
    virtual QByteArray recordBytes() const = 0;
    virtual QString readRecord(const QByteArray& data) = 0;

    QList<ComPortSettings> m_ports;
    int m_blockSize = ComSettingsStream::DefaultBlockSize;

private:
    void registerActivePorts(CChannelUsedDevices* devices) const;

    const int m_channelType;
    bool m_extended = false;
};
