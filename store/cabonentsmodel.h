#pragma once

#include <QAbstractItemModel>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class QMimeData;

// The abonent directory: the abonents this workstation talks to, with their channels,
// the operator's groups of abonents and the own abonent name. Kept in "abonents.conf"
// and "groups.conf"; shown to the operator's views as a two-column tree (groups with
// their members, and abonents, at the top level).
class CAbonentsModel : public QAbstractItemModel
{
    Q_OBJECT

public:
    enum ItemType { Group = 0, GroupMember = 1, Abonent = 2 };
    enum AbonentConnectionType { Direct = 0, ThroughTransit = 1 };

    // One channel over which an abonent may be called; the settings belong to the
    // channel plug-in and pass through the directory unread.
    struct Channel
    {
        qint32 type = 0;
        bool enabled = false;
        QByteArray settings;

        bool operator==(const Channel& other) const;
        bool operator!=(const Channel& other) const { return !(*this == other); }
    };

    // A top-level group or abonent, or a member of a group. A member names an abonent;
    // it is no link to the abonent's item.
    struct Item
    {
        ItemType type = Abonent;
        Item* parent = nullptr;
        std::vector<std::unique_ptr<Item>> children;
        QString name;
        QString filteredName;
        bool notFound = false;
        QString transitName;
        QString filteredTransitName;
        AbonentConnectionType connectionType = Direct;
        QList<Channel> channels;
        QString usedChannels;
    };

    static const QString MimeType;

    explicit CAbonentsModel(QObject* parent = nullptr);
    ~CAbonentsModel() override;

    // Loading and saving: an empty text on success, else the reason.
    QString loadAbonents(const QString& path = QString());
    QString loadGroups();
    QString saveAbonents() const;
    QString saveGroups() const;
    QString exportAbonents(const QString& path, const QModelIndexList& indexes) const;

    QModelIndex addGroup();
    void addReceiver(const QString& name);
    void addAbonent(const QString& name, AbonentConnectionType connectionType, const QString& transitName,
                    const QList<Channel>& channels, const QString& usedChannels);
    void editAbonent(const QModelIndex& index, const QString& name, AbonentConnectionType connectionType,
                     const QString& transitName, const QList<Channel>& channels, const QString& usedChannels);
    void removeAbonents(const QModelIndexList& indexes);
    void removeGroups(const QModelIndexList& indexes);
    void removeAbonentsFromGroup(const QModelIndex& group, const QModelIndexList& members);
    void removeAbonentsFromGroup(const QMimeData* data);
    // Leaves in names only the names that became members.
    void addAbonentsToGroup(const QModelIndex& group, QStringList& names);
    void addAbonentsToGroup(const QModelIndex& group, const QMimeData* data);
    void clear();
    void internalClear();
    void copy(const CAbonentsModel& other);

    QString ownName() const { return m_ownName; }
    // The workstation's own abonent name, saved with the list.
    void setOwnName(const QString& name);
    QString ownFilteredName() const { return m_ownFilteredName; }
    // The item of an index of this model, or null for an index that is not a current row.
    const Item* item(const QModelIndex& index) const;
    QModelIndex abonentIndex(const QString& filteredName) const;
    QString diff(const CAbonentsModel& previous) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& index) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    Q_DISABLE_COPY(CAbonentsModel)

    using ItemList = std::vector<std::unique_ptr<Item>>;
    using Reader = QString (CAbonentsModel::*)(const QByteArray& data);

    Item* resolve(const QModelIndex& index) const;
    Item* topLevel(const QModelIndex& index, ItemType type) const;
    QList<int> topLevelRows(const QModelIndexList& indexes, ItemType type) const;
    int rowOf(const Item* item) const;
    void appendTopLevel(std::unique_ptr<Item> item);
    void indexAbonent(Item* item);
    void unindexAbonent(Item* item);
    void removeTopLevelRows(const QList<int>& rows);
    QString load(const QString& path, const QString& logPrefix, Reader reader);
    QString readAbonents(const QByteArray& data);
    QString readGroups(const QByteArray& data);

    ItemList m_items;
    QHash<QString, Item*> m_byName;
    QString m_ownName;
    QString m_ownFilteredName;
};
