#include "cabonentkeys.h"

#include "crelayrecord.h"

#include <QDataStream>
#include <QMutex>
#include <QRandomGenerator>

namespace {

const QByteArray FileName = QByteArrayLiteral("abonents.keys");
const quint32 Magic = 0x6F6B6579; // "okey"
const qint32 Version = 1;
const qint64 MaxFileSize = 4 << 20;

QMutex g_mutex;

bool readLocked(QHash<QString, QByteArray>* keys, QString* error)
{
    keys->clear();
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
        QByteArray key;
        in >> name >> key;
        if (key.size() < CAbonentKeys::KeyBytes)
            in.setStatus(QDataStream::ReadCorruptData);
        keys->insert(name, key);
    }
    if (magic == Magic && version == Version && count >= 0 && in.status() == QDataStream::Ok && in.atEnd())
        return true;
    keys->clear();
    *error = QStringLiteral("Файл ключей абонентов %1 поврежден или другой версии").arg(CAbonentKeys::filePath());
    return false;
}

} // namespace

QString CAbonentKeys::filePath()
{
    return CRelayRecord::path(FileName);
}

QByteArray CAbonentKeys::newKey()
{
    QByteArray key(KeyBytes, '\0');
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(key.data()), KeyBytes / int(sizeof(quint32)));
    return key;
}

bool CAbonentKeys::read(QHash<QString, QByteArray>* keys, QString* error)
{
    QMutexLocker lock(&g_mutex);
    return readLocked(keys, error);
}

QString CAbonentKeys::set(const QString& filteredName, const QByteArray& key)
{
    QMutexLocker lock(&g_mutex);
    QHash<QString, QByteArray> keys;
    QString error;
    // A damaged file is root's to remove: a key is never dropped unseen.
    if (!readLocked(&keys, &error))
        return error;
    if (key.isEmpty())
        keys.remove(filteredName);
    else
        keys.insert(filteredName, key);
    if (keys.isEmpty())
        return CRelayRecord::remove(FileName);
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << Magic << Version << qint32(keys.size());
    for (auto it = keys.cbegin(); it != keys.cend(); ++it)
        out << it.key() << it.value();
    return CRelayRecord::write(FileName, bytes);
}

QByteArray CAbonentKeys::keyFileText(const QByteArray& key)
{
    return key.toHex() + '\n';
}

QByteArray CAbonentKeys::keyFromFileText(const QByteArray& text)
{
    const QByteArray digits = text.trimmed();
    const QByteArray key = QByteArray::fromHex(digits);
    if (digits.size() != key.size() * 2 || key.toHex() != digits.toLower() || key.size() < KeyBytes || key.size() > MaxKeyBytes)
        return QByteArray();
    return key;
}
