/*
 * Moves or clears an abonent's entries in the key table and then in the release table, each
 * through that table's own change. The entry helpers set the Record bits in *records as each
 * table's edit runs. An error from the key table returns before the release table is touched.
 */
#include "cabonentrecords.h"

#include "cabonentkeys.h"
#include "cabonentreleases.h"

#include <QHash>

namespace {

// Sets to's entry to from's, or removes it; false when nothing changes.
template<class Table>
bool carryEntry(Table* table, const QString& from, const QString& to, int record, int* records)
{
    // Example: from holds key K and to holds none, so the Key bit is set, to gets K and the table
    // is written; had to already held K, only the bit is set and nothing is written.
    const auto found = table->constFind(from);
    if (found == table->cend())
        return table->remove(to) > 0;
    *records |= record;
    if (table->value(to) == found.value())
        return false;
    table->insert(to, found.value());
    return true;
}

// Only a name that was actually present sets its bit and asks for a write.
template<class Table>
bool forgetEntry(Table* table, const QString& name, int record, int* records)
{
    if (table->remove(name) == 0)
        return false;
    *records |= record;
    return true;
}

} // namespace

QString CAbonentRecords::carry(const QString& fromFiltered, const QString& toFiltered, int* records)
{
    *records = 0;
    // Keys go first; a failure here leaves the releases as they were.
    const QString error = CAbonentKeys::change([&](QHash<QString, QByteArray>* keys) {
        return carryEntry(keys, fromFiltered, toFiltered, Key, records);
    });
    if (!error.isEmpty())
        return error;
    return CAbonentReleases::change([&](QHash<QString, int>* releases) {
        return carryEntry(releases, fromFiltered, toFiltered, Release, records);
    });
}

QString CAbonentRecords::forget(const QString& filteredName, int* records)
{
    *records = 0;
    const QString error = CAbonentKeys::change([&](QHash<QString, QByteArray>* keys) {
        return forgetEntry(keys, filteredName, Key, records);
    });
    if (!error.isEmpty())
        return error;
    return CAbonentReleases::change([&](QHash<QString, int>* releases) {
        return forgetEntry(releases, filteredName, Release, records);
    });
}
