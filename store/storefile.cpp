#include "storefile.h"

#include "globaldata.h"
#include "globaldebug.h"
#include "globalfiles.h"

#include <QDataStream>
#include <QFile>

namespace StoreFile {
namespace {

const int ReservedRecordSize = 1024;

} // namespace

QString save(const QString& path, const QString& source, const QString& saveLine,
             const std::function<void(QDataStream&)>& writeFields)
{
    QByteArray buffer;
    buffer.reserve(ReservedRecordSize);
    QDataStream out(&buffer, QIODevice::WriteOnly);
    writeFields(out);

    const QString error = Global::safeSaving(path, qCompress(buffer));
    if (!error.isEmpty())
        Global::debug(source, saveLine.arg(error), 0);
    return error;
}

QString load(const QString& path, const QString& source, const QString& loadLine,
             const std::function<QString(const QByteArray&)>& readRecord)
{
    QFile file(Global::savedFilePath(path, source));
    if (!file.exists())
        return QString();
    if (!file.open(QIODevice::ReadOnly)) {
        const QString error = QStringLiteral("Не удалось открыть файл для чтения %1").arg(file.fileName());
        Global::debug(source, loadLine.arg(QStringLiteral("%1. %2").arg(error, file.errorString())), 0);
        return error;
    }
    const QByteArray bytes = Global::boundedUncompress(file.readAll());
    file.close();
    const QString error = bytes.isEmpty() ? QStringLiteral("Не удалось расшифровать файл") : readRecord(bytes);
    if (!error.isEmpty())
        Global::debug(source, loadLine.arg(error), 0);
    return error;
}

} // namespace StoreFile
