#pragma once

#include <QString>

// What the relay keeps of an abonent under its filtered name, its key (CAbonentKeys) and
// the release it was seen to run (CAbonentReleases), follows the abonent: a renamed one
// takes them along, a removed one leaves nothing behind for a later abonent of its name.
// Thread: any.
class CAbonentRecords
{
public:
    enum Record { Key = 1, Release = 2 };

    // Gives to what from has, and nothing where from has nothing; from keeps its own,
    // so that a rename that fails halfway leaves no abonent without its key. *records:
    // the Records from had. Empty, or the error.
    static QString carry(const QString& fromFiltered, const QString& toFiltered, int* records);
    // Removes what the name has. *records: the Records it had. Empty, or the error.
    static QString forget(const QString& filteredName, int* records);

private:
    CAbonentRecords() = delete;
};
