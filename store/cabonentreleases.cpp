/*
 * Keeps the verified release of each abonent in one table of ints, g_releases, whose check accepts
 * any value. verified reads the whole table on every call. setVerified and change both edit it
 * through the table's change.
 */
#include "cabonentreleases.h"

#include "crelaynamedtable.h"

namespace {

const CRelayNamedTable<int> g_releases(QByteArrayLiteral("abonents.releases"), 0x6F72656C /* "orel" */, 1,
                                       QStringLiteral("Файл версий абонентов"), [](int) { return true; });

} // namespace

QString CAbonentReleases::filePath()
{
    return g_releases.path();
}

int CAbonentReleases::verified(const QString& filteredName, QString* error)
{
    QHash<QString, int> releases;
    QString failure;
    if (!g_releases.read(&releases, &failure)) {
        if (error)
            *error = failure;
        // An unreadable record answers CheckingRelease for every name.
        return CheckingRelease;
    }
    return releases.value(filteredName, UnknownRelease);
}

QString CAbonentReleases::setVerified(const QString& filteredName, int release)
{
    return change([&](QHash<QString, int>* releases) {
        // A missing name compares as UnknownRelease, so recording UnknownRelease for it, or 2 over
        // a stored 2, writes nothing.
        if (releases->value(filteredName, UnknownRelease) == release)
            return false;
        releases->insert(filteredName, release);
        return true;
    });
}

QString CAbonentReleases::change(const std::function<bool(QHash<QString, int>*)>& edit)
{
    return g_releases.change(edit);
}
