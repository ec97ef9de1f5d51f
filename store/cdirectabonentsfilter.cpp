/*
 * Narrows the abonents-only filter to rows whose connection type is Direct and whose filtered name
 * differs from the one given at construction.
 */
#include "cdirectabonentsfilter.h"

CDirectAbonentsFilter::CDirectAbonentsFilter(int columnCount, const QString& excludedFilteredName, QObject* parent)
    : CAbonentsOnlyFilter(columnCount, parent)
    , m_excludedFilteredName(excludedFilteredName)
{
}

bool CDirectAbonentsFilter::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const
{
    // The base filter's test runs first, so sourceItem is reached only for rows it accepts.
    if (!CAbonentsOnlyFilter::filterAcceptsRow(sourceRow, sourceParent))
        return false;
    const CAbonentsModel::Item* item = sourceItem(sourceRow, sourceParent);
    return item->connectionType == CAbonentsModel::Direct && item->filteredName != m_excludedFilteredName;
}
