/*
 * Adds drag to every valid index on top of the base filter's flags: groups, abonents and members
 * alike.
 */
#include "cabonentsdragfilter.h"

CAbonentsDragFilter::CAbonentsDragFilter(int columnCount, QObject* parent)
    : CAbonentsFilter(columnCount, parent)
{
}

Qt::ItemFlags CAbonentsDragFilter::flags(const QModelIndex& index) const
{
    const Qt::ItemFlags flags = CAbonentsFilter::flags(index);
    return index.isValid() ? flags | Qt::ItemIsDragEnabled : flags;
}
