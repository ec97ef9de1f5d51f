/*
 * Keeps every abonent key in the one named table g_keys and converts a key to and from the
 * one-line hex text passed between stations. Reads, sets and edits all go through that table; set
 * is a change whose edit either drops or stores one name's key.
 */
#include "cabonentkeys.h"

#include "crelaynamedtable.h"

#include <QRandomGenerator>

namespace {

// The last argument is the check the table applies to each key: any key shorter than KeyBytes
// fails it.
const CRelayNamedTable<QByteArray> g_keys(QByteArrayLiteral("abonents.keys"), 0x6F6B6579 /* "okey" */, 1,
                                          QStringLiteral("Файл ключей абонентов"),
                                          [](const QByteArray& key) { return key.size() >= CAbonentKeys::KeyBytes; });

} // namespace

QString CAbonentKeys::filePath()
{
    return g_keys.path();
}

QByteArray CAbonentKeys::newKey()
{
    QByteArray key(KeyBytes, '\0');
    // fillRange writes whole 32-bit words, so KeyBytes 32 takes 8 words from the system generator
    // and every byte of the key is filled.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(key.data()), KeyBytes / int(sizeof(quint32)));
    return key;
}

bool CAbonentKeys::read(QHash<QString, QByteArray>* keys, QString* error)
{
    return g_keys.read(keys, error);
}

QString CAbonentKeys::set(const QString& filteredName, const QByteArray& key)
{
    return change([&](QHash<QString, QByteArray>* keys) {
        // The edit reports a change even when the name had no key to remove, so the table is
        // written back on every call.
        if (key.isEmpty())
            keys->remove(filteredName);
        else
            keys->insert(filteredName, key);
        return true;
    });
}

QString CAbonentKeys::change(const std::function<bool(QHash<QString, QByteArray>*)>& edit)
{
    return g_keys.change(edit);
}

QByteArray CAbonentKeys::keyFileText(const QByteArray& key)
{
    return key.toHex() + '\n';
}

QByteArray CAbonentKeys::keyFromFileText(const QByteArray& text)
{
    const QByteArray digits = text.trimmed();
    const QByteArray key = QByteArray::fromHex(digits);
    // fromHex skips characters that are not hex digits, so only text of exactly twice as many
    // valid digits as bytes survives the round trip; for example 64 digits give 32 bytes and pass,
    // 128 digits is the most accepted.
    if (digits.size() != key.size() * 2 || key.toHex() != digits.toLower() || key.size() < KeyBytes || key.size() > MaxKeyBytes)
        return QByteArray();
    return key;
}
