#pragma once

#include "cabonentsfilter.h"

// The whole directory with every item draggable.
class CAbonentsDragFilter : public CAbonentsFilter
{
    Q_OBJECT

public:
    explicit CAbonentsDragFilter(int columnCount = 2, QObject* parent = nullptr);

    Qt::ItemFlags flags(const QModelIndex& index) const override;
};
