#pragma once

#include "cabonentsmodel.h"

#include <QSet>
#include <QSortFilterProxyModel>

// Sorts and filters the abonent directory for a view: favourites first, then groups; a
// group stays visible while one of its members passes the filter.
class CAbonentsFilter : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    explicit CAbonentsFilter(int columnCount = 2, QObject* parent = nullptr);

    int columnCount(const QModelIndex& parent = QModelIndex()) const override;

    bool isFavorite(const QModelIndex& sourceIndex) const;
    void setFavorite(const QModelIndex& index, bool favorite);
    // Favourites live as long as the filter; a view that keeps them elsewhere
    // overrides these.
    virtual void loadFavorites();
    virtual void saveFavorites();

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

    // The directory item behind a source index or a source row, null when there is none.
    const CAbonentsModel::Item* sourceItem(const QModelIndex& sourceIndex) const;
    const CAbonentsModel::Item* sourceItem(int sourceRow, const QModelIndex& sourceParent) const;
    // The base flags of a proxy index plus drag-enabled when the item is of the given kind.
    Qt::ItemFlags flagsWithDrag(const QModelIndex& index, CAbonentsModel::ItemType type) const;

private:
    const int m_columnCount;
    QSet<QString> m_favoriteAbonents;
    QSet<QString> m_favoriteGroups;
};
