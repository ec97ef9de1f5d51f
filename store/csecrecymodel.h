#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <vector>

// The names of the secrecy levels, "secrecy.conf", as a one-column table for views.
// Layout: qint32 1, QStringList names in level order; compressed.
class CSecrecyModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    struct Level
    {
        // Shown beside the name. Kept as a variant (a QPixmap in GUI programs), so that
        // the daemons need no GUI library; nothing here sets it.
        QVariant picture;
        QString name;
        int level = 0; // its position in the list
    };

    explicit CSecrecyModel(QObject* parent = nullptr);
    ~CSecrecyModel() override;

    // Empty on success, else the error text (also logged). A missing file, or one that
    // cannot be read, leaves the levels as they were.
    QString save() const;
    QString load();

    QStringList toList() const;
    // Replaces every level, numbered in list order; views see a reset.
    void fromList(const QStringList& names);
    // Deletes every level without telling the views.
    void internalClear();
    // The name of the level in the row, empty for a row outside the list.
    QString name(int row) const;
    int count() const { return int(m_levels.size()); }

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    Q_DISABLE_COPY(CSecrecyModel)
    QString readRecord(const QByteArray& bytes, const QString& path);

    std::vector<std::unique_ptr<Level>> m_levels;
};
