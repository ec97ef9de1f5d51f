/*
 * Passes through the abonents filter only rows that are not abonents, and sets per-row flags:
 * group rows become editable, and also draggable when the filter was built with groupDrag.
 */
#include "cgroupsonlyfilter.h"

CGroupsOnlyFilter::CGroupsOnlyFilter(int columnCount, bool groupDrag, QObject* parent)
    : CAbonentsFilter(columnCount, parent)
    , m_groupDrag(groupDrag)
{
}

Qt::ItemFlags CGroupsOnlyFilter::flags(const QModelIndex& index) const
{
    // The starting flags come from flagsWithDrag with the GroupMember role; only group rows get
    // more.
    Qt::ItemFlags flags = flagsWithDrag(index, CAbonentsModel::GroupMember);
    const CAbonentsModel::Item* item = index.isValid() ? sourceItem(mapToSource(index)) : nullptr;
    if (item && item->type == CAbonentsModel::Group) {
        flags |= Qt::ItemIsEditable;
        if (m_groupDrag)
            flags |= Qt::ItemIsDragEnabled;
    }
    return flags;
}

bool CGroupsOnlyFilter::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const
{
    const CAbonentsModel::Item* item = sourceItem(sourceRow, sourceParent);
    // A null item is rejected, and so is an Abonent row, before the base filter's own test runs.
    return item && item->type != CAbonentsModel::Abonent && CAbonentsFilter::filterAcceptsRow(sourceRow, sourceParent);
}
