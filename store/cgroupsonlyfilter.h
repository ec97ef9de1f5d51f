#pragma once

#include "cabonentsfilter.h"

// Groups with their members, for the group tree; groups are renamed in place, and
// dragged too when the view allows it.
class CGroupsOnlyFilter : public CAbonentsFilter
{
    Q_OBJECT

public:
    explicit CGroupsOnlyFilter(int columnCount = 2, bool groupDrag = false, QObject* parent = nullptr);

    Qt::ItemFlags flags(const QModelIndex& index) const override;

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    const bool m_groupDrag;
};
