#include "cabonentkeys.h"

#include "crelayrecord.h"

#include <QDataStream>
#include <QMutex>
#include <QRandomGenerator>

namespace {

const QByteArray FileName = QByteArrayLiteral("abonents.keys");
const quint32 Magic = 0x6F6B6579; // "okey"
const qint32 Version = 1;

QMutex g_mutex;

bool readLocked(QHash<QString, QByteArray>* keys, QString* error)
{
    keys->clear();
    const bool read = CRelayRecord::readTable(FileName, Magic, Version, QStringLiteral("Файл ключей абонентов"),
                                              [keys](QDataStream& in) {
                                                  QString name;
                                                  QByteArray key;
                                                  in >> name >> key;
                                                  keys->insert(name, key);
                                                  return key.size() >= CAbonentKeys::KeyBytes;
                                              },
                                              error);
    if (!read)
        keys->clear();
    return read;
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
    return change([&](QHash<QString, QByteArray>* keys) {
        if (key.isEmpty())
            keys->remove(filteredName);
        else
            keys->insert(filteredName, key);
        return true;
    });
}

QString CAbonentKeys::change(const std::function<bool(QHash<QString, QByteArray>*)>& edit)
{
    QMutexLocker lock(&g_mutex);
    return CRelayRecord::underLock([&edit]() {
        QHash<QString, QByteArray> keys;
        QString error;
        if (!readLocked(&keys, &error))
            return error;
        if (!edit(&keys))
            return QString();
        if (keys.isEmpty())
            return CRelayRecord::remove(FileName);
        return CRelayRecord::writeTable(FileName, Magic, Version, keys.size(), [&keys](QDataStream& out) {
            for (auto it = keys.cbegin(); it != keys.cend(); ++it)
                out << it.key() << it.value();
        });
    });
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
