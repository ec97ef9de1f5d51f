/*
 * Keeps only rows whose source item exists and is of type Abonent, checking the type before the
 * base filter's own test; the flags come from the base, given the abonent type.
 */
#include "cabonentsonlyfilter.h"

CAbonentsOnlyFilter::CAbonentsOnlyFilter(int columnCount, QObject* parent)
    : CAbonentsFilter(columnCount, parent)
{
}

Qt::ItemFlags CAbonentsOnlyFilter::flags(const QModelIndex& index) const
{
    return flagsWithDrag(index, CAbonentsModel::Abonent);
}

bool CAbonentsOnlyFilter::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const
{
    const CAbonentsModel::Item* item = sourceItem(sourceRow, sourceParent);
    return item && item->type == CAbonentsModel::Abonent && CAbonentsFilter::filterAcceptsRow(sourceRow, sourceParent);
}
