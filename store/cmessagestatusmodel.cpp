/*
 * Holds one receiver's status history as owned Item rows and shows them to views as a flat table
 * of two columns, time and status text. Rows come either from addStatus, which appends one and
 * keeps its UTC twin for storage, or from load, which replaces them all and rebuilds local time
 * from the stored UTC. Each row's display text is built once in newItem from the status name and
 * comment. Every change is wrapped in the model's insert, remove or reset signals, except
 * internalClear, which the destructor and load use.
 */
#include "cmessagestatusmodel.h"

#include "storestream.h"

#include <QDataStream>

#include <algorithm>

namespace {

const int ColumnCount = 2;

// For example, status 3 with comment "A" gives "Доставлено (A)". A number outside the enum has no
// name, so its text is empty, or just " (A)".
QString statusText(int status, const QString& comment)
{
    const QString name = CMessageStatusModel::statusName(CMessageStatusModel::Status(status));
    return comment.isEmpty() ? name : name + QStringLiteral(" (%1)").arg(comment);
}

} // namespace

CMessageStatusModel::CMessageStatusModel(QObject* parent)
    : QAbstractTableModel(parent)
{
}

CMessageStatusModel::~CMessageStatusModel()
{
    internalClear();
}

QString CMessageStatusModel::statusName(Status status)
{
    switch (status) {
    case Created:
        return QStringLiteral("Создано");
    case SentToTransit:
        return QStringLiteral("Отправлено узлу транзита");
    case Delivered:
        return QStringLiteral("Доставлено");
    case Received:
        return QStringLiteral("Получено");
    case Viewed:
        return QStringLiteral("Просмотрено");
    case Saved:
        return QStringLiteral("Сохранено");
    case Processed:
        return QStringLiteral("Обработано");
    case Deleted:
        return QStringLiteral("Удалено");
    case DeletedBySender:
        return QStringLiteral("Удалено отправителем");
    case DeletedByTransit:
        return QStringLiteral("Удалено узлом транзита");
    case DeadlineExceeded:
        return QStringLiteral("Превышен крайний срок");
    case NoStatus:
        break;
    }
    return QString();
}

CMessageStatusModel::Item* CMessageStatusModel::newItem(int status, const QDateTime& time, const QDateTime& timeUtc,
                                                        const QString& comment)
{
    // The text is fixed here, so a later change to comment would not reach the row's text.
    return new Item{ status, time, timeUtc, statusText(status, comment), comment };
}

void CMessageStatusModel::addStatus(const QDateTime& time, Status status, const QString& comment)
{
    // First and last row are both the current size: one row is inserted at the end.
    beginInsertRows(QModelIndex(), m_items.size(), m_items.size());
    m_items.append(newItem(status, time, time.toUTC(), comment));
    endInsertRows();
}

void CMessageStatusModel::removeLastStatus()
{
    if (m_items.isEmpty())
        return;
    const int row = m_items.size() - 1;
    beginRemoveRows(QModelIndex(), row, row);
    // takeLast removes the pointer from the list and the row is freed inside the remove bracket.
    delete m_items.takeLast();
    endRemoveRows();
}

bool CMessageStatusModel::contains(Status status) const
{
    // A linear scan over every row; the history is never sorted or indexed by status.
    return std::any_of(m_items.cbegin(), m_items.cend(), [status](const Item* item) { return item->status == status; });
}

bool CMessageStatusModel::containsFinalStatus() const
{
    // Only Processed and Deleted count. DeletedBySender, DeletedByTransit and DeadlineExceeded do
    // not.
    return contains(Processed) || contains(Deleted);
}

const CMessageStatusModel::Item* CMessageStatusModel::item(int row) const
{
    // Out of range gives null rather than failing, which is what data relies on.
    return row >= 0 && row < m_items.size() ? m_items.at(row) : nullptr;
}

void CMessageStatusModel::save(QDataStream& stream) const
{
    // Only UTC time, status and comment are stored. Local time and text are rebuilt by load.
    stream << qint32(m_items.size());
    for (const Item* item : m_items)
        stream << item->timeUtc << qint32(item->status) << item->comment;
}

void CMessageStatusModel::load(QDataStream& stream)
{
    // One reset wraps the clear and the refill, so views refetch once instead of once per row.
    beginResetModel();
    internalClear();
    qint32 count = 0;
    stream >> count;
    StoreStream::readEach(stream, count, [&] {
        QDateTime timeUtc;
        qint32 status = 0;
        QString comment;
        stream >> StoreStream::dateTime(timeUtc) >> status >> comment;
        // A row is added only if all three fields read cleanly, so a fault stops rows from being
        // added while the count may still run on.
        if (stream.status() == QDataStream::Ok)
            m_items.append(newItem(status, timeUtc.toLocalTime(), timeUtc, comment));
    });
    endResetModel();
}

void CMessageStatusModel::internalClear()
{
    qDeleteAll(m_items);
    m_items.clear();
}

QModelIndex CMessageStatusModel::index(int row, int column, const QModelIndex& parent) const
{
    if (!hasIndex(row, column, parent))
        return QModelIndex();
    // Each index carries a pointer to its row's Item.
    return createIndex(row, column, m_items.at(row));
}

QModelIndex CMessageStatusModel::parent(const QModelIndex&) const
{
    return QModelIndex();
}

int CMessageStatusModel::rowCount(const QModelIndex& parent) const
{
    // A flat table: no index has children.
    return parent.isValid() ? 0 : m_items.size();
}

int CMessageStatusModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant CMessageStatusModel::data(const QModelIndex& index, int role) const
{
    const Item* row = item(index.row());
    if (!index.isValid() || !row)
        return QVariant();
    if (index.column() == 0) {
        if (role == Qt::DisplayRole) {
            // A row from today shows only hours and minutes. An earlier day puts the date in
            // front. The tooltip always gives the full time with seconds.
            const bool today = row->time.date() == QDate::currentDate();
            return row->time.toString(today ? QStringLiteral("hh:mm") : QStringLiteral("dd.MM.yyyy hh:mm"));
        }
        if (role == Qt::ToolTipRole)
            return row->time.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
    } else if (index.column() == 1) {
        // Without a comment the text is just the status name, so no tooltip adds anything.
        if (role == Qt::DisplayRole || (role == Qt::ToolTipRole && !row->comment.isEmpty()))
            return row->text;
    }
    return QVariant();
}

QVariant CMessageStatusModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Only horizontal display headers are given. Rows have no header text.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    if (section == 0)
        return QStringLiteral("Дата/Время");
    if (section == 1)
        return QStringLiteral("Статус");
    return QVariant();
}
