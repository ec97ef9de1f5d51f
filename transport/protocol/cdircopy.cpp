#include "cdircopy.h"

#include "csettings.h"
#include "filesync.h"
#include "global.h"
#include "globaldebug.h"

#include <QThread>

#include <cerrno>

namespace {

const QString Source = QStringLiteral("CDirCopy");

// Hidden files belong to the message as much as any other; sockets and devices do not.
const QDir::Filters FileFilter = QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot;
const QDir::Filters FolderFilter = QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot;

qint64 progressLogTimeout()
{
    static const qint64 value = qint64(CSettings().intValue(QStringLiteral("Details/transportMessageCopyProgressLogTimeout"), 5, 0, 60)) * 1000;
    return value;
}

} // namespace

CDirCopy::CDirCopy()
    : m_blockSize(qint64(CSettings().intValue(QStringLiteral("Details/copyBlockSizeKb"), 2048, 1, 65536)) * 1024)
{
    m_buffer.reserve(int(m_blockSize));
}

CDirCopy::~CDirCopy()
{
    abort();
}

void CDirCopy::start(const QString& source, const QString& destination)
{
    m_errorText.clear();
    abort();
    m_source = QDir(source);
    m_destination = QDir(destination);
    m_sourceFiles.clear();
    m_destinationFiles.clear();
    m_totalBytes = 0;
    collect(m_source, m_destination);
    m_copiedBytes = 0;
    m_progressTimer.start();
    m_active = true;
}

void CDirCopy::collect(const QDir& source, const QDir& destination)
{
    Global::makePath(destination);
    const QFileInfoList files = source.entryInfoList(FileFilter, QDir::Unsorted);
    for (const QFileInfo& file : files) {
        m_sourceFiles.append(file.absoluteFilePath());
        m_destinationFiles.append(destination.absoluteFilePath(file.fileName()));
        m_totalBytes += file.size();
    }
    const QFileInfoList folders = source.entryInfoList(FolderFilter, QDir::Unsorted);
    for (const QFileInfo& folder : folders)
        collect(QDir(folder.absoluteFilePath()), QDir(destination.absoluteFilePath(folder.fileName())));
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
    if (!m_sourceFile.isOpen() && !openNextFile())
        return;
    m_buffer.resize(int(m_blockSize));
    const qint64 length = m_sourceFile.read(m_buffer.data(), m_blockSize);
    if (length < 0) {
        fail(QStringLiteral("Не удалось прочитать данные из файла '%1'. %2.").arg(m_sourceFile.fileName(), m_sourceFile.errorString()));
        return;
    }
    m_buffer.resize(int(length));
    if (!Global::writeAll(&m_destinationFile, m_buffer, 0)) {
        failWriting();
        return;
    }
    m_copiedBytes += length;
    logProgress();
    if (length > 0 && !m_sourceFile.atEnd())
        return;
    m_sourceFile.close();
    if (!FileSync::syncFile(m_destinationFile)) {
        failWriting();
        return;
    }
    m_destinationFile.close();
    Global::setFilePermissions(m_destinationFiles.first());
    m_sourceFiles.removeFirst();
    m_destinationFiles.removeFirst();
    if (m_sourceFiles.isEmpty()) {
        m_active = false;
        m_buffer.clear();
    }
}

bool CDirCopy::openNextFile()
{
    m_sourceFile.setFileName(m_sourceFiles.first());
    if (!m_sourceFile.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("Не удалось открыть для чтения файл '%1'. %2.").arg(m_sourceFile.fileName(), m_sourceFile.errorString()));
        return false;
    }
    m_destinationFile.setFileName(m_destinationFiles.first());
    if (!m_destinationFile.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        fail(QStringLiteral("Не удалось открыть для записи файл '%1'. %2.")
                 .arg(m_destinationFile.fileName(), m_destinationFile.errorString()));
        return false;
    }
    return true;
}

// The system's reason ("No space left on device") is what the operator can act on.
void CDirCopy::failWriting()
{
    const QString reason = m_destinationFile.error() != QFileDevice::NoError ? m_destinationFile.errorString()
                                                                              : qt_error_string(errno);
    fail(QStringLiteral("Не удалось записать данные в файл '%1'. %2.").arg(m_destinationFile.fileName(), reason));
}

void CDirCopy::fail(const QString& text)
{
    m_errorText = text;
    Global::debug(Source, text, 0);
    abort();
}

void CDirCopy::logProgress()
{
    if (!m_progressTimer.hasExpired(progressLogTimeout()))
        return;
    const qint64 percent = m_totalBytes == 0 ? -1 : m_copiedBytes * 100 / m_totalBytes;
    Global::debug(Source, QStringLiteral("Скопировано %1%, %2 из %3 байт. Текущий файл %4, позиция %5.")
                              .arg(percent)
                              .arg(m_copiedBytes)
                              .arg(m_totalBytes)
                              .arg(m_sourceFile.fileName())
                              .arg(m_sourceFile.pos()),
                  Global::TransportProtocolCategory);
    m_progressTimer.start();
}

void CDirCopy::abort()
{
    if (!m_active)
        return;
    m_sourceFile.close();
    m_destinationFile.close();
    QDir destination(m_destination.absolutePath());
    if (!destination.removeRecursively() && !destination.removeRecursively()) {
        const QString text = QStringLiteral("Не удалось удалить каталог '%1' при отмене его копирования из каталога '%2'.")
                                 .arg(m_destination.absolutePath(), m_source.absolutePath());
        Global::debug(Source, text, 0);
        m_errorText = m_errorText.isEmpty() ? text : m_errorText + QLatin1Char(' ') + text;
    }
    m_active = false;
}

void CDirCopy::waitForCopy()
{
    const int pause = CSettings().intValue(QStringLiteral("Details/copySleep"), 10, 1, 1000);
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
    return copier.errorText();
}
