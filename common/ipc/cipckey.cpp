#include "cipckey.h"

#include "globaldebug.h"
#include "globalfiledescriptors.h"
#include "globalpaths.h"

#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace {

const QString Source = QStringLiteral("CIpcKey");
const char BuiltInSalt[] = "pQM<H<2u+A[_!}/p[I$hM9.9PD><08d[1cb^wr!lE=(6`F>aa%XfNKc&CV^i~||UVq-V%FrZz)Y";
const quint8 BuiltInMask = 0x5c;
const char FirstSaltChar = 0x21;
const char LastSaltChar = 0x7e;
// Far more than a key file holds; nothing bigger is read.
const qint64 MaxFileSize = 4096;

bool isSaltChar(char c)
{
    return c >= FirstSaltChar && c <= LastSaltChar;
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

QByteArray lineValue(const QList<QByteArray>& lines, const QByteArray& name)
{
    const QByteArray prefix = name + '=';
    for (const QByteArray& line : lines) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size());
    }
    return QByteArray();
}

// Any user may put a link, a pipe or a huge file in its place: it is read only as a
// small file of the settings folder's own.
QString readFile(const QString& path, CIpcKey* key)
{
    const QFileInfo file(path);
    QByteArray text;
    if (Global::readOwnFile(Platform::FolderHandle::openTrusted(file.absolutePath()), QFile::encodeName(file.fileName()), MaxFileSize, &text))
        return CIpcKey::fromText(text, key);
    return errno == EFBIG ? QStringLiteral("файл слишком велик") : qt_error_string(errno);
}

// Written aside, private from the start and with its final permissions before the key
// goes in, then moved into place without replacing a key another process made
// meanwhile.
QString createFile(const QString& path, const CIpcKey& key)
{
    const QString newPath = QStringLiteral("%1.%2.new").arg(path).arg(QRandomGenerator::system()->generate());
    QFile file;
    const QString openError = Global::openPrivateNewFile(file, newPath);
    if (!openError.isEmpty())
        return openError;
    const QByteArray text = key.toText();
    const bool written = ::fchmod(file.handle(), Global::settingsFileMode()) == 0 && file.write(text) == text.size() && file.flush();
    const QString error = written ? QString() : file.error() == QFileDevice::NoError ? qt_error_string(errno) : file.errorString();
    file.close();
    QFile newFile(newPath);
    if (!written) {
        newFile.remove();
        return error;
    }
    if (newFile.rename(path))
        return QString();
    const QString renameError = newFile.errorString();
    newFile.remove();
    return QFileInfo::exists(path) ? QString() : renameError;
}

} // namespace

CIpcKey::CIpcKey(const QByteArray& salt, quint8 mask)
    : m_salt(salt)
    , m_mask(mask)
{
}

CIpcKey CIpcKey::builtIn()
{
    return CIpcKey(QByteArray(BuiltInSalt, SaltSize), BuiltInMask);
}

CIpcKey CIpcKey::generate()
{
    QRandomGenerator* random = QRandomGenerator::system();
    QByteArray salt(SaltSize, Qt::Uninitialized);
    for (char& c : salt)
        c = char(random->bounded(int(FirstSaltChar), int(LastSaltChar) + 1));
    return CIpcKey(salt, quint8(random->bounded(256)));
}

QString CIpcKey::fromText(const QByteArray& text, CIpcKey* key)
{
    QList<QByteArray> lines;
    for (QByteArray line : text.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (!line.isEmpty() && !line.startsWith('#'))
            lines.append(line);
    }
    const QByteArray salt = lineValue(lines, "salt");
    if (salt.size() != SaltSize)
        return QStringLiteral("соль должна состоять из %1 символов").arg(SaltSize);
    if (!std::all_of(salt.cbegin(), salt.cend(), isSaltChar))
        return QStringLiteral("недопустимый символ в соли");
    const QByteArray mask = lineValue(lines, "mask");
    if (mask.size() != 2 || !std::all_of(mask.cbegin(), mask.cend(), isHexDigit))
        return QStringLiteral("маска должна состоять из двух шестнадцатеричных цифр");
    *key = CIpcKey(salt, quint8(mask.toUInt(nullptr, 16)));
    return QString();
}

QByteArray CIpcKey::toText() const
{
    return "salt=" + m_salt + "\nmask=" + QByteArray::number(m_mask, 16).rightJustified(2, '0') + '\n';
}

QString CIpcKey::filePath()
{
    return Global::settingsDir().absoluteFilePath(QStringLiteral("ipc.key"));
}

CIpcKey CIpcKey::readOrCreate()
{
    const QString path = filePath();
    CIpcKey key = builtIn();
    if (!QFileInfo::exists(path)) {
        const QString error = createFile(path, generate());
        if (!error.isEmpty()) {
            Global::debug(Source, QStringLiteral("Не удалось создать файл ключа локального IPC %1: %2. Используется встроенный ключ.")
                                      .arg(path, error));
            return key;
        }
    }
    const QString error = readFile(path, &key);
    if (!error.isEmpty())
        Global::debug(Source, QStringLiteral("Не удалось прочитать ключ локального IPC из файла %1: %2. Используется встроенный ключ.")
                                  .arg(path, error));
    return key;
}

const CIpcKey& CIpcKey::shared()
{
    static const CIpcKey key = readOrCreate();
    return key;
}
