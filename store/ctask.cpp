/*
 * Turns tasks into compressed bytes and files and rebuilds them through a factory keyed by the
 * stored type. The stream holds the format version, the type, and from version 3 a hop count,
 * followed by the subtype's own fields from toDataStream and fromDataStream. save first checks
 * that its bytes load again and only then writes the file whole. load reads a file and logs every
 * failure except a missing file. Subtypes check their fields with readPayloadVersion and
 * secrecyError.
 */
#include "ctask.h"

#include "_cfunctiondebug.h"
#include "ctaskmessagestatus.h"
#include "ctasknewinputmessage.h"
#include "ctaskoutputmessageautodeleted.h"
#include "ctaskoutputmessagedeleted.h"
#include "ctaskwarning.h"
#include "globaldata.h"
#include "globaldebug.h"
#include "globalfiledescriptors.h"
#include "globalfiles.h"

#include <QDataStream>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

namespace {

const QString Source = QStringLiteral("CTask");
const qint32 FormatVersion = 3;
const qint32 VersionWithoutHops = 2;
// Only the buffer's initial capacity; a larger task still serialises.
const int ReservedTaskSize = 1024;
// The largest count a quint8 holds, so hops can never wrap.
const int LargestHopCount = 255;

QString damaged()
{
    return QStringLiteral("Данные задачи повреждены");
}

void logLoadError(const QString& path, const QString& error)
{
    Global::debug(Source, QStringLiteral("Ошибка загрузки задачи '%1'. %2").arg(path, error), 0);
}

} // namespace

CTask::CTask(int type)
    : m_type(type)
{
}

CTask::~CTask() = default;

std::unique_ptr<CTask> CTask::taskFactory(int type)
{
    switch (type) {
    case MessageStatus:
        return std::make_unique<CTaskMessageStatus>();
    case OutputMessageDeleted:
        return std::make_unique<CTaskOutputMessageDeleted>();
    case OutputMessageAutoDeleted:
        return std::make_unique<CTaskOutputMessageAutoDeleted>();
    case Warning:
        return std::make_unique<CTaskWarning>();
    case NewInputMessage:
        return std::make_unique<CTaskNewInputMessage>();
    default:
        // An unknown type gives null, which fromByteArray reports as an unknown task type.
        return nullptr;
    }
}

bool CTask::nextHop(int maxHops)
{
    const int next = int(hops) + 1;
    // With hops 2 and maxHops 3, next is 3, which is allowed, so hops becomes 3; the next call
    // gets 4 > 3 and returns false, leaving hops at 3.
    if (next > maxHops || next > LargestHopCount)
        return false;
    hops = quint8(next);
    return true;
}

QByteArray CTask::toByteArray() const
{
    QByteArray buffer;
    buffer.reserve(ReservedTaskSize);
    QDataStream out(&buffer, QIODevice::WriteOnly);
    // hops is written as qint8 and read back as qint8 in fromByteArray, so casting to quint8 there
    // restores 0..255 with the same bits.
    out << FormatVersion << qint32(m_type) << qint8(hops);
    toDataStream(out);
    return qCompress(buffer);
}

std::unique_ptr<CTask> CTask::fromByteArray(const QByteArray& bytes, QString* errorText)
{
    QString unused;
    QString* const error = errorText ? errorText : &unused;
    error->clear();
    const QByteArray expanded = Global::boundedUncompress(bytes);
    // An empty expansion is refused outright, before any field is read.
    if (expanded.isEmpty()) {
        *error = QStringLiteral("Не удалось расшифровать задачу");
        return nullptr;
    }

    QDataStream in(expanded);
    qint32 version = 0;
    qint32 type = 0;
    in >> version;
    // Version 2 is still accepted; it only lacks the hop byte. A failed read skips this test and
    // is caught by the status check below.
    if (in.status() == QDataStream::Ok && version != FormatVersion && version != VersionWithoutHops) {
        *error = QStringLiteral("Версия задачи %1 отличается от ожидаемой %2").arg(version).arg(FormatVersion);
        return nullptr;
    }
    in >> type;
    if (in.status() != QDataStream::Ok) {
        *error = damaged();
        return nullptr;
    }
    std::unique_ptr<CTask> task = taskFactory(type);
    if (!task) {
        *error = QStringLiteral("Неизвестный тип задачи %1").arg(type);
        return nullptr;
    }
    // Version 2 data has no hop byte, so hops keeps the value the new task started with.
    if (version == FormatVersion) {
        qint8 storedHops = 0;
        in >> storedHops;
        task->hops = quint8(storedHops);
    }

    *error = task->fromDataStream(in);
    // Catches a short read that fromDataStream did not report itself.
    if (error->isEmpty() && in.status() != QDataStream::Ok)
        *error = damaged();
    if (!error->isEmpty())
        return nullptr;
    return task;
}

QString CTask::save(const QString& path, bool overwrite, Global::FileLasting lasting) const
{
    ORMIX_TRACE;
    const QByteArray bytes = toByteArray();
    // What is written must load again: a task the loader refuses is not saved.
    QString unloadable;
    // Only the error text matters here; the rebuilt task is dropped.
    fromByteArray(bytes, &unloadable);
    if (!unloadable.isEmpty()) {
        Global::debug(Source, QStringLiteral("Ошибка сохранения задачи %1 в файл %2. %3.").arg(m_type).arg(path, unloadable), 0);
        return unloadable;
    }
    // Creates the parent folder first; the result is not checked, and any failure shows up in the
    // write below.
    Global::makePath(QFileInfo(path).absoluteDir());
    // Readers take every "*.task" they find, the daemon's restart after a kill included:
    // a task appears whole or not at all. A link planted at the name is never followed.
    bool writeFailed = false;
    const QString failure = Global::writeFileWhole(path, bytes, overwrite, &writeFailed, lasting);
    if (failure.isEmpty())
        return QString();
    // writeFailed, set by writeFileWhole, picks the message: the write's own failure text, or the
    // checks below for an existing name or a failed open.
    if (writeFailed) {
        Global::debug(Source, QStringLiteral("Ошибка сохранения задачи %1 в файл %2. %3.").arg(m_type).arg(path, failure), 0);
        return failure;
    }
    if (!overwrite && QFileInfo::exists(path))
        return QStringLiteral("Файл задачи '%1' с таким именем уже существует").arg(path);
    const QString error = QStringLiteral("Не удалось открыть файл для записи %1").arg(path);
    Global::debug(Source, QStringLiteral("Ошибка сохранения задачи %1 в файл %2. %3 - %4").arg(m_type).arg(path, error, failure), 0);
    return error;
}

std::unique_ptr<CTask> CTask::load(const QString& path, QString* errorText)
{
    ORMIX_TRACE;
    QString unused;
    QString* const error = errorText ? errorText : &unused;
    error->clear();
    QByteArray bytes;
    QString why;
    if (!Global::readWholeFile(path, &bytes, &why)) {
        // A missing file gives null with an empty error and no log line, so callers tell "no task"
        // apart from a failure by the empty error.
        if (errno == ENOENT)
            return nullptr;
        *error = QStringLiteral("Не удалось открыть файл задачи для чтения. %1").arg(why);
        logLoadError(path, *error);
        return nullptr;
    }
    std::unique_ptr<CTask> task = fromByteArray(bytes, error);
    if (!error->isEmpty())
        logLoadError(path, *error);
    return task;
}

QString CTask::readPayloadVersion(QDataStream& stream, qint32 expected, const QString& kindName)
{
    qint32 version = 0;
    stream >> version;
    // A failed read returns no error here; the caller's stream status check reports it.
    if (stream.status() != QDataStream::Ok || version == expected)
        return QString();
    return QStringLiteral("Версия данных %1 не совпадает с ожидаемой %2 для задачи %3").arg(version).arg(expected).arg(kindName);
}

QString CTask::secrecyError(const QDataStream& stream, int secrecy)
{
    // Only 0 to 3 are accepted: 4 or -1 gives the error. A stream already in error returns empty
    // and is left to the caller's status check.
    if (stream.status() != QDataStream::Ok || (secrecy >= 0 && secrecy <= 3))
        return QString();
    return QStringLiteral("Недопустимый уровень секретности %1 в задаче").arg(secrecy);
}
