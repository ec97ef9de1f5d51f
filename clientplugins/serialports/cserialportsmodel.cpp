/*
 * Table model over a list of ComPortSettings for one channel type. Each port is a row: the first
 * column is checkable for active and the others are display text. load and save go through the
 * subclass's readRecord and recordBytes, then rebuild this channel type's used-devices entries
 * from the active rows. edit leaves the registry to its caller, while remove drops each removed
 * port's entry itself.
 */
#include "cserialportsmodel.h"

#include "cchanneluseddevices.h"

#include <algorithm>

namespace {

// Columns in display order. FlowControlColumn, value 2, doubles as the short column count, so
// without extended mode only the port and baud rate show.
enum Column { PortColumn, BaudRateColumn, FlowControlColumn, DataBitsColumn, ParityColumn, StopBitsColumn,
              InitStringColumn, ColumnCount };

// Any value but 1 and 2, including -1 and 0, shows as none.
QString flowControlText(int value)
{
    switch (value) {
    case 1: return CSerialPortsModel::tr("Аппаратное");
    case 2: return CSerialPortsModel::tr("Программное");
    default: return CSerialPortsModel::tr("Нет");
    }
}

// Values outside 2..5 all show as none, so 0, 1 and -1 look the same.
QString parityText(int value)
{
    switch (value) {
    case 2: return CSerialPortsModel::tr("Чет");
    case 3: return CSerialPortsModel::tr("Нечет");
    case 4: return CSerialPortsModel::tr("Пробел");
    case 5: return CSerialPortsModel::tr("Маркер");
    default: return CSerialPortsModel::tr("Нет");
    }
}

// Any value but 2 and 3 shows as one stop bit.
QString stopBitsText(int value)
{
    switch (value) {
    case 2: return QStringLiteral("2");
    case 3: return QStringLiteral("1.5");
    default: return QStringLiteral("1");
    }
}

} // namespace

CSerialPortsModel::CSerialPortsModel(int channelType)
    : m_channelType(channelType)
{
}

int CSerialPortsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_ports.size();
}

int CSerialPortsModel::columnCount(const QModelIndex& parent) const
{
    if (parent.isValid())
        return 0;
    return m_extended ? ColumnCount : FlowControlColumn;
}

QVariant CSerialPortsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case PortColumn: return tr("Порт");
    case BaudRateColumn: return tr("Скорость");
    case FlowControlColumn: return tr("Управление потоком");
    case DataBitsColumn: return tr("Биты данных");
    case ParityColumn: return tr("Четность");
    case StopBitsColumn: return tr("Стоповые биты");
    case InitStringColumn: return tr("Строка инициализации");
    default: return QVariant();
    }
}

QVariant CSerialPortsModel::data(const QModelIndex& index, int role) const
{
    // The row check guards against views asking about rows of a list that just shrank.
    if (!index.isValid() || index.row() >= m_ports.size())
        return QVariant();
    const ComPortSettings& port = m_ports.at(index.row());
    if (role == Qt::CheckStateRole)
        return index.column() == PortColumn ? QVariant(port.active ? Qt::Checked : Qt::Unchecked) : QVariant();
    if (role != Qt::DisplayRole)
        return QVariant();
    switch (index.column()) {
    case PortColumn: return port.port;
    case BaudRateColumn: return QString::number(port.baudRate);
    case FlowControlColumn: return flowControlText(port.flowControl);
    case DataBitsColumn: return QString::number(port.dataBits);
    case ParityColumn: return parityText(port.parity);
    case StopBitsColumn: return stopBitsText(port.stopBits);
    case InitStringColumn: return port.initString;
    default: return QVariant();
    }
}

Qt::ItemFlags CSerialPortsModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    const Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    return index.column() == PortColumn ? flags | Qt::ItemIsUserCheckable : flags;
}

bool CSerialPortsModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid() || index.row() >= m_ports.size() || index.column() != PortColumn
        || role != Qt::CheckStateRole)
        return false;
    // Only the port column's box is editable in place. Any state but Checked, e.g.
    // PartiallyChecked, counts as inactive.
    m_ports[index.row()].active = value.toInt() == Qt::Checked;
    emit dataChanged(index, index, { Qt::CheckStateRole });
    // The registry is not touched here; the change reaches it at the next save.
    emit dataChangedByUser();
    return true;
}

void CSerialPortsModel::setExtended(bool extended)
{
    beginResetModel();
    m_extended = extended;
    endResetModel();
}

void CSerialPortsModel::registerActivePorts(CChannelUsedDevices* devices) const
{
    // This channel type's entries are cleared first, so the registry mirrors exactly the active
    // rows. E.g. COM1 active and COM2 inactive leave only COM1.
    devices->removeChannel(m_channelType);
    for (const ComPortSettings& port : m_ports) {
        if (port.active)
            devices->add(m_channelType, port.port);
    }
}

QByteArray CSerialPortsModel::save(CChannelUsedDevices* devices) const
{
    registerActivePorts(devices);
    return recordBytes();
}

QString CSerialPortsModel::load(const QByteArray& data, CChannelUsedDevices* devices)
{
    beginResetModel();
    // The reset around readRecord makes views re-read every row and column.
    const QString error = readRecord(data);
    endResetModel();
    registerActivePorts(devices);
    return error;
}

bool CSerialPortsModel::containsPort(const QString& name) const
{
    // Names are compared exactly and case-sensitively.
    return std::any_of(m_ports.cbegin(), m_ports.cend(), [&](const ComPortSettings& port) { return port.port == name; });
}

ComPortSettings CSerialPortsModel::port(const QModelIndex& index) const
{
    // value gives a default ComPortSettings for a row out of range.
    return m_ports.value(index.row());
}

void CSerialPortsModel::add(const ComPortSettings& port)
{
    beginInsertRows(QModelIndex(), m_ports.size(), m_ports.size());
    m_ports.append(port);
    endInsertRows();
}

void CSerialPortsModel::edit(const QModelIndex& index, const ComPortSettings& port)
{
    if (!index.isValid() || index.row() >= m_ports.size())
        return;
    m_ports[index.row()] = port;
    // The default parent gives the visible column count, so in short mode only columns 0 and 1 are
    // announced.
    emit dataChanged(this->index(index.row(), PortColumn), this->index(index.row(), columnCount() - 1));
}

void CSerialPortsModel::remove(QModelIndexList rows, CChannelUsedDevices* devices)
{
    // Rows are sorted in descending order so that removing one never shifts a row still to be
    // removed. E.g. for rows 1 and 3, row 3 goes first.
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() > b.row(); });
    beginResetModel();
    for (const QModelIndex& index : rows) {
        if (index.row() < 0 || index.row() >= m_ports.size())
            continue;
        // The registry entry goes first, while the row's name is still readable.
        devices->remove(m_channelType, m_ports.at(index.row()).port);
        m_ports.removeAt(index.row());
    }
    endResetModel();
}
