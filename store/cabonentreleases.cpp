#include "cabonentreleases.h"

#include "crelayrecord.h"

#include <QDataStream>
#include <QMutex>

namespace {

const QByteArray FileName = QByteArrayLiteral("abonents.releases");
const quint32 Magic = 0x6F72656C; // "orel"
const qint32 Version = 1;

QMutex g_mutex;

bool load(QHash<QString, int>* releases, QString* error)
{
    releases->clear();
    const bool read = CRelayRecord::readTable(FileName, Magic, Version, QStringLiteral("Файл версий абонентов"),
                                              [releases](QDataStream& in) {
                                                  QString name;
                                                  qint32 release = 0;
                                                  in >> name >> release;
                                                  releases->insert(name, release);
                                                  return true;
                                              },
                                              error);
    if (!read)
        releases->clear();
    return read;
}

} // namespace

QString CAbonentReleases::filePath()
{
    return CRelayRecord::path(FileName);
}

int CAbonentReleases::verified(const QString& filteredName, QString* error)
{
    QMutexLocker lock(&g_mutex);
    QHash<QString, int> releases;
    QString failure;
    if (!load(&releases, &failure)) {
        if (error)
            *error = failure;
        return CheckingRelease;
    }
    return releases.value(filteredName, UnknownRelease);
}

QString CAbonentReleases::setVerified(const QString& filteredName, int release)
{
    return change([&](QHash<QString, int>* releases) {
        if (releases->value(filteredName, UnknownRelease) == release)
            return false;
        releases->insert(filteredName, release);
        return true;
    });
}

QString CAbonentReleases::change(const std::function<bool(QHash<QString, int>*)>& edit)
{
    QMutexLocker lock(&g_mutex);
    return CRelayRecord::underLock([&edit]() {
        QHash<QString, int> releases;
        QString error;
        if (!load(&releases, &error))
            return error;
        if (!edit(&releases))
            return QString();
        if (releases.isEmpty())
            return CRelayRecord::remove(FileName);
        return CRelayRecord::writeTable(FileName, Magic, Version, releases.size(), [&releases](QDataStream& out) {
            for (auto it = releases.cbegin(); it != releases.cend(); ++it)
                out << it.key() << qint32(it.value());
        });
    });
}
