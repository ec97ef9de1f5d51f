#pragma once

#include "cabonentsonlyfilter.h"

// The abonents called over their own channels, all but one: the candidates for the
// transit abonent of the excluded one.
class CDirectAbonentsFilter : public CAbonentsOnlyFilter
{
    Q_OBJECT

public:
    explicit CDirectAbonentsFilter(int columnCount = 2, const QString& excludedFilteredName = QString(),
                                   QObject* parent = nullptr);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    const QString m_excludedFilteredName;
};
