#pragma once

#include <QAbstractTableModel>
#include <QDateTime>
#include <QList>
#include <QString>

class QDataStream;

// The status history of one receiver of a message, as a table (time, status) for views.
class CMessageStatusModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Status : int {
        NoStatus = 0,
        Created = 1,
        SentToTransit = 2,
        Delivered = 3,
        Received = 4,
        Viewed = 5,
        Saved = 6,
        Processed = 7, // final
        Deleted = 8,   // final
        DeletedBySender = 9,
        DeletedByTransit = 10,
        DeadlineExceeded = 11
    };

    struct Item
    {
        int status = NoStatus;
        QDateTime time;    // local time
        QDateTime timeUtc; // the same instant; what is stored
        QString text;      // status name, then " (comment)" when there is a comment
        QString comment;
    };

    explicit CMessageStatusModel(QObject* parent = nullptr);
    ~CMessageStatusModel() override;

    static QString statusName(Status status);

    void addStatus(const QDateTime& time, Status status, const QString& comment);
    // Does nothing without rows.
    void removeLastStatus();
    bool contains(Status status) const;
    // True when any row is processed or deleted.
    bool containsFinalStatus() const;
    const Item* item(int row) const;

    // Rows as stored: qint32 r, r x (QDateTime timeUtc, qint32 status, QString comment).
    void save(QDataStream& stream) const;
    // Replaces every row by the rows read; stops at the first stream error.
    void load(QDataStream& stream);
    // Deletes the rows without telling the views.
    void internalClear();

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    Q_DISABLE_COPY(CMessageStatusModel)
    static Item* newItem(int status, const QDateTime& time, const QDateTime& timeUtc, const QString& comment);

    QList<Item*> m_items; // owned
};
