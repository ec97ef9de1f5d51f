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
const int ReservedTaskSize = 1024;
const int LargestHopCount = 255;

QString damaged()
{
    return QStringLiteral("Данные задачи повреждены");
}

// Opens file on a new task file (or an existing one when overwrite), never through a
// link, a pipe or a second name of a file. Empty on success, else the error text.
QString openTaskFile(QFile& file, const QString& path, bool overwrite)
{
    return Global::openRegularFile(file, path, QIODevice::WriteOnly | (overwrite ? QIODevice::Truncate : QIODevice::NewOnly));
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
        return nullptr;
    }
}

bool CTask::nextHop(int maxHops)
{
    const int next = int(hops) + 1;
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
    if (expanded.isEmpty()) {
        *error = QStringLiteral("Не удалось расшифровать задачу");
        return nullptr;
    }

    QDataStream in(expanded);
    qint32 version = 0;
    qint32 type = 0;
    in >> version;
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
    if (version == FormatVersion) {
        qint8 storedHops = 0;
        in >> storedHops;
        task->hops = quint8(storedHops);
    }

    *error = task->fromDataStream(in);
    if (error->isEmpty() && in.status() != QDataStream::Ok)
        *error = damaged();
    if (!error->isEmpty())
        return nullptr;
    return task;
}

QString CTask::save(const QString& path, bool overwrite) const
{
    ORMIX_TRACE;
    const QByteArray bytes = toByteArray();
    // What is written must load again: a task the loader refuses is not saved.
    QString unloadable;
    fromByteArray(bytes, &unloadable);
    if (!unloadable.isEmpty()) {
        Global::debug(Source, QStringLiteral("Ошибка сохранения задачи %1 в файл %2. %3.").arg(m_type).arg(path, unloadable), 0);
        return unloadable;
    }
    Global::makePath(QFileInfo(path).absoluteDir());
    const QString exists = QStringLiteral("Файл задачи '%1' с таким именем уже существует").arg(path);
    // Exclusive creation: two writers that picked the same name never share the file, and
    // a name already taken is found by the open itself.
    // Task folders are shared with the group: a link planted at the name is not followed.
    QFile file;
    const QString openError = openTaskFile(file, path, overwrite);
    if (!openError.isEmpty()) {
        if (!overwrite && QFileInfo::exists(path))
            return exists;
        const QString error = QStringLiteral("Не удалось открыть файл для записи %1").arg(path);
        Global::debug(Source, QStringLiteral("Ошибка сохранения задачи %1 в файл %2. %3 - %4")
                                  .arg(m_type).arg(path, error, openError), 0);
        return error;
    }
    // Narrowed before the content goes in; the flush belongs to the write: a full disk
    // shows only there.
    Global::setFilePermissions(file.handle(), path);
    if (Global::writeAll(&file, bytes) && file.flush()) {
        file.close();
        return QString();
    }

    const bool timedOut = file.error() == QFileDevice::NoError;
    const QString deviceError = file.errorString();
    file.close();
    if (!Global::removeFile(path)) {
        Global::debug(Source, QStringLiteral("Не удалось удалить файл задачи при ошибки сохранения. %1.").arg(path), 0);
    }
    const QString error = timedOut
        ? QStringLiteral("Не удалось записать все данные в файл за отведенное время. %1").arg(deviceError)
        : QStringLiteral("Не удалось записать данные в файл. %1").arg(deviceError);
    Global::debug(Source, QStringLiteral("Ошибка сохранения задачи %1 в файл %2. %3.").arg(m_type).arg(path, error), 0);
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
    if (stream.status() != QDataStream::Ok || version == expected)
        return QString();
    return QStringLiteral("Версия данных %1 не совпадает с ожидаемой %2 для задачи %3").arg(version).arg(expected).arg(kindName);
}

QString CTask::secrecyError(const QDataStream& stream, int secrecy)
{
    if (stream.status() != QDataStream::Ok || (secrecy >= 0 && secrecy <= 3))
        return QString();
    return QStringLiteral("Недопустимый уровень секретности %1 в задаче").arg(secrecy);
}
