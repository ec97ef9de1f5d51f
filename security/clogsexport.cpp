/*
 * Builds and reads the support logs archive. exportLogs drives one CLogsExport through three
 * steps. startExport makes the file afresh and writes the version. addEverything reads the journal
 * statistics and install history first, then, under the turn, the settings, abonent states, level
 * logs, package list and the two text entries. stopExport flushes, sets the mode and reports write
 * errors. Files go in through addOwnFile and addStream, which compress as they read and fill in
 * the entry length afterwards. list and import share readArchive, which checks the version and
 * each entry's name before the handler sees it. Error lines collect in m_errorText across all
 * steps.
 */
#include "clogsexport.h"

#include "cfairmutex.h"
#include "cthreadstop.h"
#include "cipcpacket.h"
#include "cpinnedjournal.h"
#include "global.h"
#include "globalfiledescriptors.h"
#include "globalformat.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTextStream>

#include <zlib.h>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Written first by startExport and compared by readArchive; an archive with any other number is
// refused whole.
const qint32 FormatVersion = 1;
// With skipNonText, data over SkipTextLimit bytes are dropped when no more than 49% of the first
// SkipTextProbe bytes are printable ASCII. For example, 256 printable of 512 gives 50% and is
// kept; 250 of 512 gives 48% and is dropped.
const int SkipTextLimit = 1048576;
const int SkipTextProbe = 512;
// The size of each read from a file and of deflateInto's output buffer, which lives on the stack.
const int PieceSize = 64 * 1024;
const QString PackageStatusFile = QStringLiteral("/var/lib/dpkg/status");
const QByteArray KeyFileName = QByteArrayLiteral("ipc.key");

void log(const QString& source, const QString& text)
{
    Global::debug(source, text, 0);
}

QString relativeToRoot(const QString& path)
{
    return Global::rootDir().relativeFilePath(path);
}

// The export's own read-only connection to a level's journal, made only when the
// transport daemon has made the journal; null when there is none to read.
std::unique_ptr<CPinnedJournal> openExportJournal(int level, const QString& failureText)
{
    // The connection name carries the level, so statisticsText can hold one connection per level
    // at once.
    auto journal = std::make_unique<CPinnedJournal>(level, QStringLiteral("journals_export_%1").arg(level), CPinnedJournal::ReadOnly);
    // A journal that does not exist gives null, which isOpen treats as nothing to read.
    if (!journal->exists())
        return nullptr;
    // A failed open is only logged. The journal is still returned, isOpen finds its database
    // closed, and callers skip that level without a line in the archive's report.
    const QString error = journal->open();
    if (!error.isEmpty())
        log(QStringLiteral("CSecurityDaemonServerProtocol"), failureText.arg(error));
    return journal;
}

bool isOpen(const std::unique_ptr<CPinnedJournal>& journal)
{
    return journal && journal->database().isOpen();
}

// Names of entries come from the archive, which may come from anywhere.
bool isSafeEntryName(const QString& name)
{
    // Rejects empty names, absolute ones and backslashes. Each slash-separated part must then be
    // neither "..", "." nor empty, which also rules out doubled and trailing slashes: "a//b" and
    // "a/" both give an empty part.
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return false;
    const QStringList parts = name.split(QLatin1Char('/'));
    return !parts.contains(QStringLiteral("..")) && !parts.contains(QStringLiteral(".")) && !parts.contains(QString());
}

// Opens for writing the file an entry names below the import folder, making the
// folders on the way: each name is taken from the folder above by descriptor, so a link
// met anywhere leads nowhere, and only a file of the folder's own with one link is
// written over (a pipe there is never waited on). Empty on success, else why not.
QString openBelow(const Platform::FolderHandle& top, QList<QByteArray> names, QFile& file)
{
    // The last part names the file and the rest are folders walked from the top; names is a
    // by-value copy, so takeLast changes only that copy.
    const QByteArray name = names.takeLast();
    Platform::FolderHandle folder = top.walk({});
    for (const QByteArray& step : qAsConst(names)) {
        if (!folder.isOpen())
            break;
        Platform::FolderHandle next = folder.folder(step);
        // Only a missing folder is made. Any other failure leaves next closed and ends the walk at
        // the next check, with its errno reported below.
        if (!next.isOpen() && errno == ENOENT)
            next = folder.makeFolder(step, S_IRWXU | S_IRWXG | S_IRWXO);
        folder = std::move(next);
    }
    if (!folder.isOpen())
        return qt_error_string(errno);
    QString refusal;
    // O_TRUNC empties an existing file the open accepts; a refused one gives its reason in
    // refusal.
    const int fd = folder.open(name, O_WRONLY | O_CREAT | O_TRUNC, Platform::FolderHandle::Expected(), &refusal);
    if (fd < 0)
        return refusal;
    // On success QFile owns fd and closes it; on failure the descriptor is closed here.
    if (file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle))
        return QString();
    ::close(fd);
    return file.errorString();
}

QString lastSystemError()
{
    return qt_error_string(errno);
}

// Compresses the bytes into the stream and writes what comes out to file; false when
// the stream or the write fails.
bool deflateInto(z_stream& zip, const char* data, int size, int flush, QFile& file)
{
    char out[PieceSize];
    zip.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zip.avail_in = uInt(size);
    // Loops while deflate filled the whole buffer, since more output may then be pending. A partly
    // filled buffer means the input has been taken for this flush mode, and with Z_FINISH the
    // stream's end has been written.
    do {
        zip.next_out = reinterpret_cast<Bytef*>(out);
        zip.avail_out = sizeof(out);
        if (deflate(&zip, flush) == Z_STREAM_ERROR)
            return false;
        const qint64 produced = qint64(sizeof(out) - zip.avail_out);
        if (produced > 0 && file.write(out, produced) != produced)
            return false;
    } while (zip.avail_out == 0);
    return true;
}

} // namespace

QString CLogsExport::exportLogs(const QString& path, const QList<int>& levels, CFairMutex* turn)
{
    // A failed start leaves the file closed, so addEverything adds nothing and stopExport only
    // closes.
    CLogsExport archive;
    archive.startExport(path);
    archive.addEverything(levels, turn);
    archive.stopExport();
    return archive.m_errorText;
}

void CLogsExport::addEverything(const QList<int>& levels, CFairMutex* turn)
{
    if (!m_errorText.isEmpty() || !m_file.isOpen())
        return;
    // The journal figures are read before the turn is asked for, so a slow journal does not hold
    // other exports up. The texts are kept and written last.
    const QString statistics = statisticsText(levels);
    const QString installHistory = installHistoryText(levels);
    std::unique_ptr<CFairMutex::Turn> files;
    if (turn)
        files = std::make_unique<CFairMutex::Turn>(*turn);
    // A stop of the thread can end the wait for the turn; isHeld is then false and no file is
    // read.
    if (stopped() || (files && !files->isHeld()))
        return;
    addFolderFiles(Global::settingsDir());
    // The abonent states file goes in only with level 0, and quietly: a missing one adds no error
    // line.
    if (levels.contains(0)) {
        const QString states = Global::abonentsStatesFilePath();
        addOwnFile(Global::openDataFolder(QFileInfo(states).absoluteDir()), QFile::encodeName(QFileInfo(states).fileName()),
                   relativeToRoot(states), true);
    }
    for (int level : levels)
        addFolderFiles(Global::logDir(level));
    addInstalledPackages();
    addData(QStringLiteral("statistics.txt"), statistics.toUtf8());
    addData(QStringLiteral("install.txt"), installHistory.toUtf8());
}

// A thread told to stop (CThreadStop) reads no further: one line says the archive is
// cut short.
bool CLogsExport::stopped()
{
    if (!CThreadStop::requestedHere())
        return false;
    // The stop note is appended once however often this is asked. m_stoppedNoted also keeps
    // addOwnFile from adding a read-failure line for a file cut short by the stop.
    if (!m_stoppedNoted)
        m_errorText += QStringLiteral("Экспорт прерван: демон останавливается\n");
    m_stoppedNoted = true;
    return true;
}

// The archive is made afresh: whatever stands at its place (a link, a pipe, a file
// of someone else's) is removed first, never opened. Its folder is reached by the path
// with the caller's file rights, the client's own in the guard.
void CLogsExport::startExport(const QString& path)
{
    m_errorText.clear();
    const QFileInfo target(path);
    const Platform::FolderHandle folder = Platform::FolderHandle::openTrusted(target.absolutePath());
    const QByteArray name = QFile::encodeName(target.fileName());
    struct stat info {};
    // Any non-folder at the name is removed through the held folder without being opened; a folder
    // there is left in place.
    if (folder.stat(name, &info) && !S_ISDIR(info.st_mode))
        folder.remove(name);
    // The new file is readable and writable only by its owner until stopExport sets the configured
    // mode.
    const int fd = folder.isOpen() ? folder.createFile(name, S_IRUSR | S_IWUSR) : -1;
    if (fd < 0 || !m_file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        // errno is taken before close can change it.
        const QString error = lastSystemError();
        if (fd >= 0)
            ::close(fd);
        if (!m_ignoreErrors)
            m_errorText += QStringLiteral("Не удалось открыть файл '%1' для записи. %2\n").arg(path, error);
        return;
    }
    // A cleared status keeps a failure from an earlier export of this object from carrying over.
    m_stream.resetStatus();
    m_stream.setDevice(&m_file);
    m_stream.setVersion(CIpcPacket::StreamVersion);
    m_stream << FormatVersion;
}

void CLogsExport::stopExport()
{
    if (m_file.isOpen()) {
        // A failed flush is recorded in the stream status, so the single write-error line below
        // covers it.
        if (!m_file.flush())
            m_stream.setStatus(QDataStream::WriteFailed);
        // The mode is set through the open descriptor, not through the path.
        Platform::FolderHandle::setModeOf(m_file.handle(), Global::modeFromPermissions(Global::configuredFilePermissions()));
    }
    m_file.close();
    m_stream.setDevice(nullptr);
    if (m_stream.status() != QDataStream::Ok && !m_ignoreErrors)
        m_errorText += QStringLiteral("Ошибка записи данных\n");
    m_stream.resetStatus();
}

void CLogsExport::addData(const QString& name, const QByteArray& data, bool skipNonText)
{
    // The probe always lies inside the data, since only data longer than SkipTextLimit are
    // examined.
    if (skipNonText && data.size() > SkipTextLimit) {
        const int examined = SkipTextProbe;
        int printable = 0;
        for (int i = 0; i < examined; ++i) {
            const uchar c = uchar(data.at(i));
            if (c >= 0x20 && c <= 0x7E)
                ++printable;
        }
        if (printable * 100 / examined <= 49)
            return;
    }
    QByteArray entry;
    QDataStream entryStream(&entry, QIODevice::WriteOnly);
    entryStream.setVersion(CIpcPacket::StreamVersion);
    // Empty data are written as a null QByteArray, as addStream does for a file of size zero, so
    // both kinds of entry read back alike.
    entryStream << name << (data.isEmpty() ? QByteArray() : data);
    // qCompress puts the uncompressed length first; the outer QDataStream then frames the
    // compressed bytes with their own length, which readArchive reads back as one QByteArray.
    m_stream << qCompress(entry, -1);
}

// The regular files directly in a folder, reached and read only by descriptor; the IPC
// key stays out of an archive that leaves the machine, hidden files and folders are
// passed over. A missing folder adds nothing.
void CLogsExport::addFolderFiles(const QDir& folder)
{
    const bool settings = folder == Global::settingsDir();
    const Platform::FolderHandle held =
        settings ? Global::openFolderAt(folder.absolutePath()) : Global::openDataFolder(folder);
    if (!held.isOpen()) {
        // A missing folder is silent; any other failure adds a line with the system reason.
        if (errno != ENOENT)
            m_errorText += QStringLiteral("Не удалось открыть каталог '%1' для чтения. %2\n").arg(folder.absolutePath(), qt_error_string(errno));
        return;
    }
    QList<QByteArray> names;
    held.entries(&names);
    const QString relative = relativeToRoot(folder.absolutePath());
    for (const QByteArray& name : qAsConst(names)) {
        struct stat info {};
        // Checked before each file, so a stop ends the folder between files as well as inside one.
        if (stopped())
            return;
        // Hidden names, the settings folder's IPC key and subfolders are skipped. A name whose
        // stat fails still goes to addOwnFile, whose open reports it.
        if (name.startsWith('.') || (settings && name == KeyFileName) || (held.stat(name, &info) && S_ISDIR(info.st_mode)))
            continue;
        addOwnFile(held, name, relative + QLatin1Char('/') + QFile::decodeName(name), false);
    }
}

void CLogsExport::addOwnFile(const Platform::FolderHandle& folder, const QByteArray& name, const QString& entryName, bool quiet)
{
    // The absolute path is used only in report lines; the file itself is reached through the
    // folder handle.
    const QString path = Global::rootDir().absoluteFilePath(entryName);
    struct stat info {};
    QString refusal;
    // info is filled by the open itself, and the size checks below use it.
    const int fd = folder.isOpen() ? folder.open(name, O_RDONLY, Platform::FolderHandle::Expected(), &refusal, &info) : -1;
    if (!folder.isOpen())
        refusal = qt_error_string(errno);
    if (fd < 0) {
        // quiet hides only a missing file of an open folder; a folder that could not be opened, or
        // any other failure, still gives a line.
        if (!quiet || (folder.isOpen() && errno != ENOENT))
            m_errorText += QStringLiteral("Не удалось открыть файл '%1' для чтения. %2\n").arg(path, refusal);
        return;
    }
    // m_taken counts only files that went in. With 240 MiB taken, a 20 MiB file would make 260
    // MiB, over 256, and is left out, but a later 10 MiB file still fits.
    if (info.st_size > MaxFileBytes) {
        m_errorText += QStringLiteral("Файл '%1' не добавлен: его размер %2 больше предела %3 байт\n")
                           .arg(path, Global::countOf(info.st_size, QStringLiteral("байт"), QStringLiteral("байта"), QStringLiteral("байт")))
                           .arg(MaxFileBytes);
    } else if (m_taken + info.st_size > MaxArchiveBytes) {
        m_errorText += QStringLiteral("Файл '%1' не добавлен: архив достиг предела %2 байт\n").arg(path).arg(MaxArchiveBytes);
    } else if (addStream(entryName, fd, info.st_size)) {
        m_taken += info.st_size;
    } else if (m_stream.status() == QDataStream::Ok && !m_stoppedNoted) {
        m_errorText += QStringLiteral("Файл '%1' не добавлен: не удалось прочитать его целиком\n").arg(path);
    }
    ::close(fd);
}

// The entry as addData writes it: its length, then qCompress's form of the name and
// the data (the length of what is compressed, then the zlib stream). The data are read
// and compressed piece by piece, and the entry's length is filled in at the end. A
// file shorter than it was when opened is taken back out of the archive.
bool CLogsExport::addStream(const QString& name, int fd, qint64 size)
{
    // For a non-empty file, the quint32 of its size is exactly the length prefix QDataStream puts
    // before a QByteArray, so head followed by the raw bytes reads back as name and data. An empty
    // file gets the null QByteArray that addData writes.
    QByteArray head;
    {
        QDataStream stream(&head, QIODevice::WriteOnly);
        stream.setVersion(CIpcPacket::StreamVersion);
        stream << name;
        if (size == 0)
            stream << QByteArray();
        else
            stream << quint32(size);
    }
    // Writes a zero placeholder for the outer QByteArray length, then qCompress's prefix: the
    // uncompressed size, head plus file bytes. For example, a 30-byte head and a 1000-byte file
    // give 1030.
    const qint64 start = m_file.pos();
    m_stream << quint32(0) << quint32(head.size() + size);
    z_stream zip {};
    bool done = deflateInit(&zip, Z_DEFAULT_COMPRESSION) == Z_OK
        && deflateInto(zip, head.constData(), head.size(), Z_NO_FLUSH, m_file);
    bool shorter = false;
    QByteArray piece(PieceSize, Qt::Uninitialized);
    // A read that returns 0, or fails with anything other than EINTR, means the file is shorter
    // than its size at open, and the entry is undone.
    for (qint64 left = size; done && left > 0;) {
        if (stopped()) {
            shorter = true;
            done = false;
            break;
        }
        const ssize_t got = ::read(fd, piece.data(), size_t(qMin<qint64>(left, PieceSize)));
        if (got < 0 && errno == EINTR)
            continue;
        shorter = got <= 0;
        done = !shorter && deflateInto(zip, piece.constData(), int(got), Z_NO_FLUSH, m_file);
        left -= qMax<ssize_t>(got, 0);
    }
    // The stream is finished only when the head and every piece went in.
    done = done && deflateInto(zip, nullptr, 0, Z_FINISH, m_file);
    const quint32 compressed = quint32(zip.total_out);
    deflateEnd(&zip);
    // Truncating back to the entry's start leaves no partial entry. The stream is marked failed
    // only when the cause was neither a short read nor a stop.
    if (!done) {
        if (!shorter)
            m_stream.setStatus(QDataStream::WriteFailed);
        m_file.seek(start);
        m_file.resize(start);
        return false;
    }
    // The placeholder becomes the size of what follows it, qCompress's 4-byte prefix plus the zlib
    // bytes; 700 compressed bytes give 704. The position then returns to the end for the next
    // entry.
    const qint64 end = m_file.pos();
    m_file.seek(start);
    m_stream << quint32(sizeof(quint32) + compressed);
    m_file.seek(end);
    return true;
}

// In place of the Windows uninstall list: the installed Debian packages, one line
// each with the first line of the description and the version.
void CLogsExport::addInstalledPackages()
{
    QFile status(PackageStatusFile);
    // Without a readable status file, no package list is added.
    if (!status.open(QIODevice::ReadOnly))
        return;
    QString text;
    QString package, description, version;
    bool installed = false;
    // A blank line ends one paragraph of the status file. A package goes in only if its Status
    // line ends in " installed", so "install ok config-files" is left out.
    auto flush = [&] {
        if (installed && !package.isEmpty())
            text += QStringLiteral("%1\t- %2 - %3\n").arg(package, description, version);
        package.clear();
        description.clear();
        version.clear();
        installed = false;
    };
    QTextStream lines(&status);
    lines.setCodec("UTF-8");
    while (!lines.atEnd()) {
        const QString line = lines.readLine();
        if (line.isEmpty())
            flush();
        else if (line.startsWith(QLatin1String("Package: ")))
            package = line.mid(9);
        else if (line.startsWith(QLatin1String("Version: ")))
            version = line.mid(9);
        else if (line.startsWith(QLatin1String("Description: ")))
            description = line.mid(13);
        else if (line.startsWith(QLatin1String("Status: ")))
            installed = line.endsWith(QLatin1String(" installed"));
    }
    // The last paragraph may have no blank line after it.
    flush();
    if (!text.isEmpty())
        addData(QStringLiteral("apps.txt"), text.toUtf8());
}

QString CLogsExport::statisticsText(const QList<int>& levels)
{
    const QDateTime dateTo = QDateTime::currentDateTime();
    // Ten years back from now is the window counted in every table.
    const QDateTime dateFrom = dateTo.addYears(-10);
    std::map<int, std::unique_ptr<CPinnedJournal>> journals;
    // All journals are opened before the counting and kept until return, so each level's journal
    // is opened once for all three tables.
    for (int level : levels) {
        journals[level] = openExportJournal(
            level, QStringLiteral("Не удалось подсчитать статистику сообщений т.к. не удалось открыть базу данных. %1"));
    }
    QString text;
    for (const QString& table :
         { QStringLiteral("inputMessages"), QStringLiteral("outputMessages"), QStringLiteral("transitMessages") }) {
        // The output table is counted by creation time, the other two by receipt time.
        const QString column = table == QLatin1String("outputMessages") ? QStringLiteral("dtCreated") : QStringLiteral("dtReceived");
        qint64 totalCount = 0;
        qint64 totalSize = 0;
        QString details;
        for (int level : levels) {
            if (!isOpen(journals[level]))
                continue;
            QSqlQuery query(journals[level]->database());
            const bool ran = query.prepare(QStringLiteral("SELECT COUNT(id), SUM(messageSize) FROM %1 WHERE %2 >= :dateFrom AND %2 <= :dateTo")
                                               .arg(table, column))
                && (query.bindValue(QStringLiteral(":dateFrom"), dateFrom), query.bindValue(QStringLiteral(":dateTo"), dateTo),
                    query.exec());
            if (!ran) {
                log(QStringLiteral("CLogsExport"), QStringLiteral("Ошибка подсчета статистики в таблице %1, уровня секретности %2. %4")
                                                       .arg(table)
                                                       .arg(level)
                                                       .arg(query.lastError().text()));
                continue;
            }
            // A query that ran but gave no row adds nothing for that level.
            if (!query.next())
                continue;
            const int count = query.value(0).toInt();
            // With no matching rows the count is 0 and the SUM is NULL, which reads as 0.
            const qint64 size = query.value(1).toLongLong();
            totalCount += count;
            totalSize += size;
            details += QStringLiteral("   %1: %2 %3\n")
                           .arg(level)
                           .arg(count, 23)
                           .arg(Global::sizeToString(size), 15);
        }
        // Each table gets a totals line over all open levels, followed by one line per level.
        text += QStringLiteral("%1: %2 %3\n").arg(table, 15).arg(totalCount, 10).arg(Global::sizeToString(totalSize), 15) + details;
    }
    return text;
}

QString CLogsExport::installHistoryText(const QList<int>& levels)
{
    QString text = QStringLiteral("Секретность   Дата установки        Пользователь\n");
    for (int level : levels) {
        const std::unique_ptr<CPinnedJournal> journal = openExportJournal(
            level, QStringLiteral("Не удалось найти данные об установке программы в журнале, не удалось открыть базу данных. %1"));
        if (!isOpen(journal))
            continue;
        QSqlQuery query(journal->database());
        // A failed query is only logged; next then gives no rows for that level.
        if (!query.exec(QStringLiteral("SELECT dt, user FROM userActions WHERE action == 'Установка программы'"))) {
            log(QStringLiteral("CLogsExport"),
                QStringLiteral("Не удалось найти данные об установке программы в журнале, уровня секретности %1. %2")
                    .arg(level)
                    .arg(query.lastError().text()));
        }
        while (query.next()) {
            text += QStringLiteral("     %1        %2   %3\n")
                        .arg(level)
                        .arg(query.value(0).toDateTime().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")), query.value(1).toString());
        }
    }
    return text;
}

template <typename Handler>
void CLogsExport::readArchive(const QString& path, Handler handler)
{
    m_errorText.clear();
    QFile archive(path);
    if (!archive.open(QIODevice::ReadOnly)) {
        m_errorText = QStringLiteral("Не удалось открыть файл '%1' для чтения. %2").arg(path, archive.errorString());
        return;
    }
    QDataStream stream(&archive);
    stream.setVersion(CIpcPacket::StreamVersion);
    qint32 version = 0;
    stream >> version;
    // A different version ends the reading before any entry, so the handler sees nothing.
    if (version != FormatVersion) {
        m_errorText += QStringLiteral("Версия файла '%1' не совпадает с ожидаемой '%2'\n").arg(version).arg(FormatVersion);
        return;
    }
    // Entries run to the end of the file. Reading past it gives an empty array and ends the loop,
    // as does a stored empty array.
    for (;;) {
        QByteArray compressed;
        stream >> compressed;
        if (compressed.isEmpty())
            break;
        const QByteArray entry = Global::boundedUncompress(compressed);
        QString name;
        QByteArray data;
        QDataStream entryStream(entry);
        entryStream.setVersion(CIpcPacket::StreamVersion);
        entryStream >> name >> data;
        // A damaged entry is reported with the archive position after it and skipped. The next
        // entry is still read, since the outer length framed the damaged one.
        if (entry.isEmpty() || entryStream.status() != QDataStream::Ok) {
            m_errorText += QStringLiteral("Данные повреждены, следующая позиция %1\n").arg(archive.pos());
            continue;
        }
        // Unsafe names are reported and skipped, so the handler never builds a path from them.
        if (!isSafeEntryName(name)) {
            m_errorText += QStringLiteral("Недопустимое имя файла в архиве '%1'\n").arg(name);
            continue;
        }
        handler(name, data);
    }
}

QString CLogsExport::list(const QString& path, QStringList* names)
{
    readArchive(path, [names](const QString& name, const QByteArray&) { names->append(name); });
    return m_errorText;
}

QString CLogsExport::import(const QString& path, const QDir& folder)
{
    const QString target = folder.absolutePath();
    Platform::FolderHandle top;
    readArchive(path, [&](const QString& name, const QByteArray& data) {
        // The folder is made as the one who runs the reader named it; only what lies
        // below it is taken from the archive.
        if (!top.isOpen() && QDir().mkpath(target))
            top = Platform::FolderHandle::openTrusted(target);
        if (!top.isOpen()) {
            m_errorText += QStringLiteral("Не удалось создать каталог для импорта\n");
            return;
        }
        const QString output = target + QLatin1Char('/') + name;
        QFile file;
        // Every name reaching here has passed isSafeEntryName, so each part is a plain name that
        // openBelow takes from the folder above.
        const QString refusal = openBelow(top, QFile::encodeName(name).split('/'), file);
        if (!refusal.isEmpty()) {
            m_errorText += QStringLiteral("Не удалось открыть файл '%1' для записи. %2\n").arg(output, refusal);
            return;
        }
        // A short write is reported, and the next entry is still written.
        if (file.write(data) != data.size())
            m_errorText += QStringLiteral("Не удалось записать файл '%1'. %2\n").arg(output, file.errorString());
    });
    return m_errorText;
}
