/*
 * Helpers that fill a CAbonentsModel only through its public editing calls and read back the names
 * on one level of any item model, so directory tests build their data the way an operator would.
 */
#pragma once

#include "cabonentsmodel.h"

#include <QStringList>

// Small directories built through the editing operations.
namespace AbonentsFixture {

inline void addDirect(CAbonentsModel& model, const QString& name, const QByteArray& settings = QByteArray("ip"))
{
    // A direct abonent gets a null transit name and a single channel built from 1, true and the
    // settings bytes, with channel type text "IP".
    model.addAbonent(name, CAbonentsModel::Direct, QString(), { { 1, true, settings } }, QStringLiteral("IP"));
}

inline void addThroughTransit(CAbonentsModel& model, const QString& name, const QString& transit)
{
    // An abonent through a transit has no channels and a null channel type text.
    model.addAbonent(name, CAbonentsModel::ThroughTransit, transit, {}, QString());
}

inline QModelIndex addGroup(CAbonentsModel& model, const QString& name, QStringList members = {})
{
    // The group is created first, then named through the edit role, then given its members by
    // name.
    const QModelIndex group = model.addGroup();
    model.setData(group, name, Qt::EditRole);
    model.addAbonentsToGroup(group, members);
    return group;
}

inline QStringList childNames(const QAbstractItemModel& model, const QModelIndex& parent = QModelIndex())
{
    QStringList names;
    // Column 0 display data of each row under the parent; the default parent gives the top-level
    // names.
    for (int row = 0; row < model.rowCount(parent); ++row)
        names.append(model.index(row, 0, parent).data().toString());
    return names;
}

} // namespace AbonentsFixture
