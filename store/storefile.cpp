/*
 * Gives the compressed store records one save and load path. record serializes the fields through
 * the caller's callback and compresses the whole buffer. save hands those bytes to
 * Global::safeSaving, through the held folder when one is given. load reads the chosen file,
 * expands it and lets the caller's callback parse it. Errors come back as text and are logged with
 * the caller's line under its source.
 */
#include "storefile.h"

#include "globaldata.h"
#include "globaldebug.h"
#include "globalfiledescriptors.h"
#include "globalfiles.h"

#include <QDataStream>

#include <cerrno>

namespace StoreFile {
namespace {

const int ReservedRecordSize = 1024;

} // namespace

QByteArray record(const std::function<void(QDataStream&)>& writeFields)
{
    QByteArray buffer;
    // Only spares small records early regrowth; a larger one still grows.
    buffer.reserve(ReservedRecordSize);
    QDataStream out(&buffer, QIODevice::WriteOnly);
    writeFields(out);
    return qCompress(buffer);
}

QString save(const QString& path, const QString& source, const QString& saveLine,
             const std::function<void(QDataStream&)>& writeFields, const Platform::FolderHandle* folder)
{
    const QByteArray bytes = record(writeFields);
    const QString error = folder ? Global::safeSaving(*folder, path, bytes) : Global::safeSaving(path, bytes);
    if (!error.isEmpty())
        Global::debug(source, saveLine.arg(error), 0);
    return error;
}

QString load(const QString& path, const QString& source, const QString& loadLine,
             const std::function<QString(const QByteArray&)>& readRecord)
{
    const QString chosen = Global::savedFilePath(path, source);
    QByteArray content;
    QString why;
    if (!Global::readWholeFile(chosen, &content, &why)) {
        // A missing file returns an empty error without calling readRecord, so a caller must note
        // for itself whether anything was read.
        if (errno == ENOENT)
            return QString();
        const QString error = QStringLiteral("Не удалось открыть файл для чтения %1").arg(chosen);
        Global::debug(source, loadLine.arg(QStringLiteral("%1. %2").arg(error, why)), 0);
        return error;
    }
    const QByteArray bytes = Global::boundedUncompress(content);
    // An expansion that yields nothing is reported before readRecord sees any bytes.
    const QString error = bytes.isEmpty() ? QStringLiteral("Не удалось расшифровать файл") : readRecord(bytes);
    if (!error.isEmpty())
        Global::debug(source, loadLine.arg(error), 0);
    return error;
}

} // namespace StoreFile
