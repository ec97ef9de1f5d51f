#include "cabonentreleases.h"

#include "crelayrecord.h"

#include <QDataStream>
#include <QHash>
#include <QMutex>

namespace {

const QByteArray FileName = QByteArrayLiteral("abonents.releases");
const quint32 Magic = 0x6F72656C; // "orel"
const qint32 Version = 1;
const qint64 MaxFileSize = 4 << 20;

QMutex g_mutex;

bool load(QHash<QString, int>* releases, QString* error)
{
    releases->clear();
    QByteArray bytes;
    if (!CRelayRecord::read(FileName, MaxFileSize, &bytes, error))
        return false;
    if (bytes.isEmpty())
        return true;
    QDataStream in(bytes);
    quint32 magic = 0;
    qint32 version = 0;
    qint32 count = -1;
    in >> magic >> version >> count;
    for (qint32 i = 0; in.status() == QDataStream::Ok && i < count; ++i) {
        QString name;
        qint32 release = 0;
        in >> name >> release;
        releases->insert(name, release);
    }
    if (magic == Magic && version == Version && count >= 0 && in.status() == QDataStream::Ok && in.atEnd())
        return true;
    releases->clear();
    *error = QStringLiteral("Файл версий абонентов %1 поврежден или другой версии").arg(CAbonentReleases::filePath());
    return false;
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
    QMutexLocker lock(&g_mutex);
    QHash<QString, int> releases;
    QString error;
    if (!load(&releases, &error))
        return error;
    if (releases.value(filteredName, UnknownRelease) == release)
        return QString();
    releases.insert(filteredName, release);
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << Magic << Version << qint32(releases.size());
    for (auto it = releases.cbegin(); it != releases.cend(); ++it)
        out << it.key() << qint32(it.value());
    return CRelayRecord::write(FileName, bytes);
}
