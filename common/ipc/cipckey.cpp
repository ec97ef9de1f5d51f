#include "cipckey.h"

#include "csettings.h"
#include "globaldebug.h"
#include "globalfiledescriptors.h"
#include "globalfiles.h"
#include "globalpaths.h"

#include <QFile>
#include <QList>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString Source = QStringLiteral("CIpcKey");
const QByteArray FileName = QByteArrayLiteral("ipc.key");
const QByteArray StagedName = FileName + ".new";
const char FirstSaltChar = 0x21;
const char LastSaltChar = 0x7e;
// Far more than a key file holds; nothing bigger is read.
const qint64 MaxFileSize = 4096;
const QString Advice = QStringLiteral("Запустите ormixClient setup от имени root");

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

// Any account that may write the settings folder may put a link, a pipe, a hard link
// or a huge file in its place: the key is read only as a small file of root's with one
// link. Every process then takes the same key or none. Empty on success, else why not;
// *missing when there is no entry of that name.
QString readFile(const Platform::FolderHandle& folder, CIpcKey* key, bool* missing)
{
    Platform::FolderHandle::Expected rootsOwn;
    rootsOwn.owner = Platform::FolderHandle::Expected::Account; // id 0: root
    QString refusal;
    const int fd = folder.open(FileName, O_RDONLY, rootsOwn, &refusal);
    *missing = fd < 0 && errno == ENOENT;
    if (fd < 0)
        return refusal;
    QByteArray text;
    const bool read = Global::readAtMost(fd, MaxFileSize, &text);
    const int error = errno;
    ::close(fd);
    if (!read)
        return error == EFBIG ? QStringLiteral("файл слишком велик") : qt_error_string(error);
    return CIpcKey::fromText(text, key);
}

// Written whole, with the settings folder's group and the settings file mode, before
// it has its name, as every file written whole is (unnamed, or as "ipc.key.new" where
// the file system makes none), and named only while the name is free: a key another
// process made meanwhile, or whatever was planted there, stays as it is (errno EEXIST).
// A process killed at any step leaves no key or a whole one.
QString createFile(const Platform::FolderHandle& folder, const CIpcKey& key)
{
    struct stat folderInfo {};
    if (!folder.stat(&folderInfo))
        return qt_error_string(errno);
    Global::WholeFile how;
    how.group = folderInfo.st_gid;
    how.mode = Global::settingsFileMode();
    how.flush = true;
    Global::WholeFile::Step failedAt = Global::WholeFile::Opening;
    return Global::writeFileAt(folder, CIpcKey::filePath(), key.toText(), how, &failedAt);
}

QString unreadable(const QString& error)
{
    return QStringLiteral("Не удалось прочитать ключ локального IPC из файла %1: %2. %3")
        .arg(CIpcKey::filePath(), error, Advice);
}

} // namespace

CIpcKey::CIpcKey(const QByteArray& salt, quint8 mask)
    : m_salt(salt)
    , m_mask(mask)
{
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
    return Global::settingsDir().absoluteFilePath(QFile::decodeName(FileName));
}

QString CIpcKey::read(CIpcKey* key)
{
    const Platform::FolderHandle folder = Global::openFolderAt(Global::settingsDir().absolutePath());
    bool missing = false;
    const QString error = folder.isOpen() ? readFile(folder, key, &missing) : qt_error_string(errno);
    return error.isEmpty() ? QString() : unreadable(error);
}

QString CIpcKey::readOrCreate(CIpcKey* key, bool* made)
{
    if (made)
        *made = false;
    const Platform::FolderHandle folder = Global::openFolderAt(Global::settingsDir().absolutePath());
    // A maker killed between naming the key and removing its staged name left the key a
    // second name; the key is named through its descriptor, so the staged name may go
    // whenever root comes.
    if (::geteuid() == 0 && folder.isOpen())
        folder.remove(StagedName);
    bool missing = false;
    QString error = folder.isOpen() ? readFile(folder, key, &missing) : qt_error_string(errno);
    if (error.isEmpty())
        return QString();
    if (missing && ::geteuid() == 0) {
        const CIpcKey generated = generate();
        const QString createError = createFile(folder, generated);
        if (createError.isEmpty()) {
            *key = generated;
            if (made)
                *made = true;
            return QString();
        }
        if (errno != EEXIST)
            return QStringLiteral("Не удалось создать файл ключа локального IPC %1: %2. %3")
                .arg(filePath(), createError, Advice);
        error = readFile(folder, key, &missing);
        if (error.isEmpty())
            return QString();
    }
    return unreadable(error);
}

namespace {

struct _CSharedKey
{
    CIpcKey key;
    QString refusal;
};

const _CSharedKey& sharedKey(bool make)
{
    static const _CSharedKey found = [make] {
        _CSharedKey first;
        first.refusal = make ? CIpcKey::readOrCreate(&first.key) : CIpcKey::read(&first.key);
        // Where this account may not reach the settings, the line that names the group
        // it lacks says why the key cannot be had either.
        const QString denied = first.refusal.isEmpty() ? QString() : CSettings().accessRefusal();
        if (!denied.isEmpty())
            first.refusal = denied;
        if (!first.refusal.isEmpty())
            Global::debug(Source, first.refusal);
        return first;
    }();
    return found;
}

const CIpcKey* answer(const _CSharedKey& found, QString* refusal)
{
    if (refusal)
        *refusal = found.refusal;
    return found.refusal.isEmpty() ? &found.key : nullptr;
}

} // namespace

const CIpcKey* CIpcKey::shared(QString* refusal)
{
    return answer(sharedKey(true), refusal);
}

const CIpcKey* CIpcKey::sharedReadOnly(QString* refusal)
{
    return answer(sharedKey(false), refusal);
}

QString CIpcKey::sharedRefusal()
{
    QString refusal;
    shared(&refusal);
    return refusal;
}
