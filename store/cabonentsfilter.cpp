/*
 * Proxies CAbonentsModel for views with a fixed column count. The filter owns two sets of
 * favourites, groups and abonents, both keyed by filtered name. Sorting puts favourites first,
 * then groups, then falls back to the base comparison. Filtering keeps a row the base filter
 * accepts, and also any group with a member that passes. setFavorite edits a set, then re-sorts,
 * re-filters and calls the virtual save hook.
 */
#include "cabonentsfilter.h"

CAbonentsFilter::CAbonentsFilter(int columnCount, QObject* parent)
    : QSortFilterProxyModel(parent)
    , m_columnCount(columnCount)
{
}

// The count is fixed at construction, whatever the source model reports.
int CAbonentsFilter::columnCount(const QModelIndex&) const
{
    return m_columnCount;
}

bool CAbonentsFilter::isFavorite(const QModelIndex& sourceIndex) const
{
    // Takes a source index, as lessThan receives; group members are never favourites.
    const CAbonentsModel::Item* item = sourceItem(sourceIndex);
    if (!item)
        return false;
    if (item->type == CAbonentsModel::Group)
        return m_favoriteGroups.contains(item->filteredName);
    if (item->type == CAbonentsModel::Abonent)
        return m_favoriteAbonents.contains(item->filteredName);
    return false;
}

void CAbonentsFilter::setFavorite(const QModelIndex& index, bool favorite)
{
    // Takes a proxy index, so it maps to the source first; members are ignored.
    const CAbonentsModel::Item* item = sourceItem(mapToSource(index));
    if (!item || item->type == CAbonentsModel::GroupMember)
        return;
    QSet<QString>& favorites = item->type == CAbonentsModel::Group ? m_favoriteGroups : m_favoriteAbonents;
    if (favorite)
        favorites.insert(item->filteredName);
    else
        favorites.remove(item->filteredName);
    // invalidate re-sorts and re-filters so the item moves into or out of the favourites at the
    // top; saving comes last so the hook sees the new set.
    emit dataChanged(index, index);
    invalidate();
    saveFavorites();
}

void CAbonentsFilter::loadFavorites()
{
}

void CAbonentsFilter::saveFavorites()
{
}

bool CAbonentsFilter::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const
{
    // A group rejected itself is still kept when any member row passes; members have no children,
    // so the recursion goes one level deep.
    if (QSortFilterProxyModel::filterAcceptsRow(sourceRow, sourceParent))
        return true;
    const CAbonentsModel::Item* item = sourceItem(sourceRow, sourceParent);
    if (!item || item->type != CAbonentsModel::Group)
        return false;
    const QModelIndex group = sourceModel()->index(sourceRow, 0, sourceParent);
    for (int row = 0; row < int(item->children.size()); ++row) {
        if (filterAcceptsRow(row, group))
            return true;
    }
    return false;
}

bool CAbonentsFilter::lessThan(const QModelIndex& left, const QModelIndex& right) const
{
    const bool leftFavorite = isFavorite(left);
    // Example: a favourite abonent sorts before a non-favourite group, because favourites are
    // compared before kinds.
    if (leftFavorite != isFavorite(right))
        return leftFavorite;
    const CAbonentsModel::Item* leftItem = sourceItem(left);
    const CAbonentsModel::Item* rightItem = sourceItem(right);
    const bool leftGroup = leftItem && leftItem->type == CAbonentsModel::Group;
    const bool rightGroup = rightItem && rightItem->type == CAbonentsModel::Group;
    if (leftGroup != rightGroup)
        return leftGroup;
    return QSortFilterProxyModel::lessThan(left, right);
}

const CAbonentsModel::Item* CAbonentsFilter::sourceItem(const QModelIndex& sourceIndex) const
{
    // Null when the source is not a CAbonentsModel; every item then counts as neither favourite
    // nor group.
    const CAbonentsModel* model = qobject_cast<const CAbonentsModel*>(sourceModel());
    return model ? model->item(sourceIndex) : nullptr;
}

const CAbonentsModel::Item* CAbonentsFilter::sourceItem(int sourceRow, const QModelIndex& sourceParent) const
{
    return sourceModel() ? sourceItem(sourceModel()->index(sourceRow, 0, sourceParent)) : nullptr;
}

// The proxy index is mapped back to the source; an invalid index keeps the base flags only.
Qt::ItemFlags CAbonentsFilter::flagsWithDrag(const QModelIndex& index, CAbonentsModel::ItemType type) const
{
    const Qt::ItemFlags flags = QSortFilterProxyModel::flags(index);
    const CAbonentsModel::Item* item = index.isValid() ? sourceItem(mapToSource(index)) : nullptr;
    return item && item->type == type ? flags | Qt::ItemIsDragEnabled : flags;
}
