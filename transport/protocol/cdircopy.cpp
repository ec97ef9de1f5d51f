/*
 * Copies a folder tree block by block. start() walks the source once, creates every destination
 * folder, and queues matching lists of source and destination paths with their total size. Each
 * copyTick() moves one block of the file at the head of those lists. When that file ends, the tick
 * syncs and closes it, then drops it from both lists. Every failure goes through fail(), which
 * stores the text and calls abort(), so a failed copy removes its destination tree. waitForCopy()
 * and the static copy() run the ticks to the end on the calling thread.
 */
#include "cdircopy.h"

#include "csettings.h"
#include "filesync.h"
#include "global.h"
#include "globaldebug.h"
#include "globalfiledescriptors.h"

#include <QThread>

#include <cerrno>
#include <sys/stat.h>

namespace {

const QString Source = QStringLiteral("CDirCopy");

// Read once per process: the seconds between progress lines, clamped to 0..60 (default 5), stored
// in ms.
qint64 progressLogTimeout()
{
    static const qint64 value = qint64(CSettings().intValue(QStringLiteral("Details/transportMessageCopyProgressLogTimeout"), 5, 0, 60)) * 1000;
    return value;
}

} // namespace

// The setting is in KiB, clamped to 1..65536 (default 2048, i.e. 2 MiB), and stored in bytes. Even
// the maximum, 64 MiB, fits the int the buffer is resized to.
CDirCopy::CDirCopy()
    : m_blockSize(qint64(CSettings().intValue(QStringLiteral("Details/copyBlockSizeKb"), 2048, 1, 65536)) * 1024)
{
}

CDirCopy::~CDirCopy()
{
    // Does nothing after a finished or never-started copy, since abort() acts only while m_active
    // is set.
    abort();
}

void CDirCopy::start(const QString& source, const QString& destination)
{
    m_errorText.clear();
    // abort() runs while m_destination still names the previous copy's tree, so that tree is the
    // one removed.
    abort();
    m_source = QDir(source);
    m_destination = QDir(destination);
    m_sourceFiles.clear();
    m_destinationFiles.clear();
    m_totalBytes = 0;
    // The destination folders are made here, before any byte is copied, so an empty source still
    // yields an empty destination folder.
    collect(m_source, m_destination);
    m_copiedBytes = 0;
    m_progressTimer.start();
    // Active even with no files: the first copyTick() finds the list empty and ends the copy.
    m_active = true;
}

// Listed and looked at through the folder's descriptor: regular files and folders are
// copied, hidden ones too; never what a link planted there leads to, nor a pipe.
void CDirCopy::collect(const QDir& source, const QDir& destination)
{
    // Made before the source is opened; a source that cannot be opened or listed adds no files.
    Global::makePath(destination);
    const Platform::FolderHandle folder = Global::openFolderAt(source.absolutePath());
    QList<QByteArray> names;
    if (!folder.isOpen() || !folder.entries(&names))
        return;
    QStringList folders;
    for (const QByteArray& name : qAsConst(names)) {
        struct stat info {};
        // An entry the handle cannot stat is skipped.
        if (!folder.stat(name, &info))
            continue;
        const QString fileName = QFile::decodeName(name);
        if (S_ISDIR(info.st_mode)) {
            folders.append(fileName);
        } else if (S_ISREG(info.st_mode)) {
            m_sourceFiles.append(source.absoluteFilePath(fileName));
            m_destinationFiles.append(destination.absoluteFilePath(fileName));
            m_totalBytes += info.st_size;
        } else {
            Global::debug(Source, QStringLiteral("Файл '%1' не копируется: это не обычный файл (%2)")
                                      .arg(source.absoluteFilePath(fileName), Global::entryKind(info.st_mode)), 0);
        }
    }
    // Subfolders are descended after the loop, so a folder's own files are queued before those of
    // its subfolders.
    for (const QString& name : qAsConst(folders))
        collect(QDir(source.absoluteFilePath(name)), QDir(destination.absoluteFilePath(name)));
}

void CDirCopy::copyTick()
{
    if (!m_active) {
        qWarning("Warning! Вызов CDirCopy::copyTick без вызова CDirCopy::start");
        return;
    }
    if (m_sourceFiles.isEmpty()) {
        m_active = false;
        return;
    }
    // A failed open has already aborted the copy through fail(), so the copy is inactive here.
    if (!m_sourceFile.isOpen() && !openNextFile())
        return;
    // Grown back to a full block each tick, because the previous tick shrank it to the bytes read.
    m_buffer.resize(int(m_blockSize));
    const qint64 length = m_sourceFile.read(m_buffer.data(), m_blockSize);
    if (length < 0) {
        fail(QStringLiteral("Не удалось прочитать данные из файла '%1'. %2.").arg(m_sourceFiles.first(), m_sourceFile.errorString()));
        return;
    }
    // Shrunk to the bytes read, so writeAll() writes exactly those. A zero-length read writes
    // nothing.
    m_buffer.resize(int(length));
    if (!Global::writeAll(&m_destinationFile, m_buffer, 0)) {
        failWriting();
        return;
    }
    m_copiedBytes += length;
    logProgress();
    // Only a zero-length read or the source's end finishes the file. For example, a 5 MiB file
    // with 2 MiB blocks takes three ticks, reading 2, 2 and 1 MiB.
    if (length > 0 && !m_sourceFile.atEnd())
        return;
    m_sourceFile.close();
    // The destination is synced before it is closed and dropped from the list; a failed sync
    // aborts the whole tree.
    if (!FileSync::syncFile(m_destinationFile)) {
        failWriting();
        return;
    }
    m_destinationFile.close();
    m_sourceFiles.removeFirst();
    m_destinationFiles.removeFirst();
    if (m_sourceFiles.isEmpty()) {
        m_active = false;
        m_buffer.clear();
    }
}

bool CDirCopy::openNextFile()
{
    const QString source = m_sourceFiles.first();
    QString error = Global::openRegularFile(m_sourceFile, source, QIODevice::ReadOnly);
    if (!error.isEmpty()) {
        fail(QStringLiteral("Не удалось открыть для чтения файл '%1'. %2.").arg(source, error));
        return false;
    }
    // A file of the copy is new: nothing that stands at its name is written through.
    const QString destination = m_destinationFiles.first();
    error = Global::openRegularFile(m_destinationFile, destination, QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered);
    if (!error.isEmpty()) {
        fail(QStringLiteral("Не удалось открыть для записи файл '%1'. %2.").arg(destination, error));
        return false;
    }
    Global::setFilePermissions(m_destinationFile.handle(), destination);
    return true;
}

// The system's reason ("No space left on device") is what the operator can act on.
void CDirCopy::failWriting()
{
    // QFile's own error when it recorded one, otherwise errno from the last failing system call,
    // such as the sync.
    const QString reason = m_destinationFile.error() != QFileDevice::NoError ? m_destinationFile.errorString()
                                                                              : qt_error_string(errno);
    fail(QStringLiteral("Не удалось записать данные в файл '%1'. %2.").arg(m_destinationFiles.first(), reason));
}

void CDirCopy::fail(const QString& text)
{
    m_errorText = text;
    Global::debug(Source, text, 0);
    // abort() may append its own removal error after this text.
    abort();
}

void CDirCopy::logProgress()
{
    if (!m_progressTimer.hasExpired(progressLogTimeout()))
        return;
    // Percent of the bytes listed at start, or -1 for a tree with no bytes. For example, 3 MiB
    // copied of 12 MiB gives 25.
    const qint64 percent = m_totalBytes == 0 ? -1 : m_copiedBytes * 100 / m_totalBytes;
    Global::debug(Source, QStringLiteral("Скопировано %1%, %2 из %3 байт. Текущий файл %4, позиция %5.")
                              .arg(percent)
                              .arg(m_copiedBytes)
                              .arg(m_totalBytes)
                              .arg(m_sourceFiles.isEmpty() ? QString() : m_sourceFiles.first())
                              .arg(m_sourceFile.pos()),
                  Global::TransportProtocolCategory);
    // Restarted only when a line is written.
    m_progressTimer.start();
}

void CDirCopy::abort()
{
    // Only an active copy owns its destination, so a finished copy's files are never removed here.
    if (!m_active)
        return;
    m_sourceFile.close();
    m_destinationFile.close();
    const QString destination = m_destination.absolutePath();
    // Removal is tried a second time only if the first try fails, and is reported only if both
    // fail.
    if (!Global::removeTree(destination) && !Global::removeTree(destination)) {
        const QString text = QStringLiteral("Не удалось удалить каталог '%1' при отмене его копирования из каталога '%2'.")
                                 .arg(m_destination.absolutePath(), m_source.absolutePath());
        Global::debug(Source, text, 0);
        // Appended, after a space, to any failure text fail() has already stored.
        m_errorText = m_errorText.isEmpty() ? text : m_errorText + QLatin1Char(' ') + text;
    }
    m_active = false;
}

void CDirCopy::waitForCopy()
{
    const int pause = CSettings().intValue(QStringLiteral("Details/copySleep"), 10, 1, 1000);
    // Each pause follows at most one block. With the defaults, a 100 MiB file takes 50 ticks, so
    // at least 500 ms of sleep.
    while (m_active) {
        copyTick();
        QThread::msleep(ulong(pause));
    }
}

QString CDirCopy::copy(const QString& source, const QString& destination)
{
    CDirCopy copier;
    copier.start(source, destination);
    copier.waitForCopy();
    // Empty on success. The copier's destructor aborts nothing, because the loop above ran until
    // the copy went inactive.
    return copier.errorText();
}
