#include "cabonentreleases.h"

#include "globalpaths.h"
#include "storefile.h"
#include "storestream.h"

#include <QDataStream>
#include <QHash>
#include <QMutex>

namespace {

const QString Source = QStringLiteral("CAbonentReleases");

QMutex g_mutex;

QHash<QString, int> load(QString* error)
{
    QHash<QString, int> releases;
    const QString path = CAbonentReleases::filePath();
    *error = StoreFile::load(path, Source, QStringLiteral("Ошибка загрузки версий абонентов: %1"), [&](const QByteArray& bytes) {
        QDataStream in(bytes);
        qint32 count = 0;
        in >> count;
        StoreStream::readEach(in, count, [&] {
            QString name;
            qint32 release = 0;
            in >> name >> release;
            if (in.status() == QDataStream::Ok)
                releases.insert(name, release);
        });
        if (count < 0 || in.status() != QDataStream::Ok) {
            releases.clear();
            return QStringLiteral("Файл версий абонентов поврежден %1").arg(path);
        }
        return QString();
    });
    return releases;
}

} // namespace

QString CAbonentReleases::filePath()
{
    return Global::levelDataDir(0).absoluteFilePath(QStringLiteral("abonents.releases"));
}

int CAbonentReleases::verified(const QString& filteredName)
{
    QMutexLocker lock(&g_mutex);
    QString error;
    return load(&error).value(filteredName, UnknownRelease);
}

QString CAbonentReleases::setVerified(const QString& filteredName, int release)
{
    QMutexLocker lock(&g_mutex);
    QString error;
    QHash<QString, int> releases = load(&error);
    // A damaged file is written anew: what it held is learnt again at the next checks.
    if (error.isEmpty() && releases.value(filteredName, UnknownRelease) == release)
        return QString();
    releases.insert(filteredName, release);
    return StoreFile::save(filePath(), Source, QStringLiteral("Ошибка сохранения версий абонентов. %1"), [&](QDataStream& out) {
        out << qint32(releases.size());
        for (auto it = releases.cbegin(); it != releases.cend(); ++it)
            out << it.key() << qint32(it.value());
    });
}
