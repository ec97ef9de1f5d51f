/*
 * Declares a filter that overrides only the row test and the item flags; the column count, two by
 * default, is passed to the base.
 */
#pragma once

#include "cabonentsfilter.h"

// The abonents alone, without groups, each draggable.
class CAbonentsOnlyFilter : public CAbonentsFilter
{
    Q_OBJECT

public:
    explicit CAbonentsOnlyFilter(int columnCount = 2, QObject* parent = nullptr);

    Qt::ItemFlags flags(const QModelIndex& index) const override;

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;
};
