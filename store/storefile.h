#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class QDataStream;

namespace Platform {
class FolderHandle;
}

// The file steps shared by the compressed records of the store: a record is a
// QDataStream compressed as a whole and kept with Global::safeSaving.
namespace StoreFile {

// The fields written into a stream and compressed: the bytes of the record's file.
QByteArray record(const std::function<void(QDataStream&)>& writeFields);

// Writes the fields into a stream, compresses it and saves it safely. On failure logs
// saveLine (its "%1" the error) under source and returns the error; else empty. folder,
// when given, is the held folder of path: it is not reached again from its path.
QString save(const QString& path, const QString& source, const QString& saveLine,
             const std::function<void(QDataStream&)>& writeFields, const Platform::FolderHandle* folder = nullptr);

// Reads and expands the file and hands the bytes to readRecord, which returns its own
// error text. A missing file is no failure and reads nothing; when only the ".old" copy
// of a save cut short is left, that is read. Failures are logged with
// loadLine (its "%1" the failure) under source and returned; empty on success.
QString load(const QString& path, const QString& source, const QString& loadLine,
             const std::function<QString(const QByteArray&)>& readRecord);

} // namespace StoreFile
