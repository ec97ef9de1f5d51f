#include "clogsexport.h"

#include "cipcpacket.h"
#include "global.h"
#include "globalfiles_p.h"
#include "threadcredentials.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTextStream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const qint32 FormatVersion = 1;
const int SkipTextLimit = 1048576;
const int SkipTextProbe = 512;
const QString PackageStatusFile = QStringLiteral("/var/lib/dpkg/status");
const QString KeyFileName = QStringLiteral("ipc.key");

void log(const QString& source, const QString& text)
{
    Global::debug(source, text, 0);
}

QString relativeToRoot(const QString& path)
{
    return Global::rootDir().relativeFilePath(path);
}

// The export's own journal connection of a level, read-only, opened only when the
// transport daemon has made the journal; empty when there is none to read.
QString openExportJournal(int level, const QString& failureText)
{
    const QString path = Global::journalsFilePath(level);
    if (!QFileInfo(path).isFile())
        return QString();
    const QString name = QStringLiteral("journals_export_%1").arg(level);
    QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    database.setDatabaseName(path);
    database.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
    if (database.open())
        return name;
    log(QStringLiteral("CSecurityDaemonServerProtocol"), failureText.arg(database.lastError().text()));
    return name;
}

void closeExportJournal(const QString& name)
{
    if (name.isEmpty())
        return;
    QSqlDatabase::database(name, false).close();
    QSqlDatabase::removeDatabase(name);
}

// Names of entries come from the archive, which may come from anywhere.
bool isSafeEntryName(const QString& name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return false;
    const QStringList parts = name.split(QLatin1Char('/'));
    return !parts.contains(QStringLiteral("..")) && !parts.contains(QStringLiteral(".")) && !parts.contains(QString());
}

// Opens a file for writing without following a link at its place.
bool openNoFollow(QFile& file, const QString& path, int extraFlags)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | extraFlags,
                          S_IRUSR | S_IWUSR);
    if (fd < 0)
        return false;
    if (file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle))
        return true;
    ::close(fd);
    return false;
}

QString lastSystemError()
{
    return qt_error_string(errno);
}

} // namespace

QString CLogsExport::exportLogs(const QString& path, const QList<int>& levels)
{
    CLogsExport archive;
    archive.startExport(path);
    archive.addEverything(levels);
    archive.stopExport();
    return archive.m_errorText;
}

QString CLogsExport::exportLogs(const QString& path, const QList<int>& levels, uint userId, const QVector<uint>& groupIds)
{
    CLogsExport archive;
    {
        const Platform::ThreadCredentials account(userId, groupIds);
        if (account.isActive())
            archive.startExport(path);
        else
            archive.m_errorText = QStringLiteral("Не удалось открыть файл '%1' для записи. Не удалось действовать от имени пользователя %2\n")
                                      .arg(path)
                                      .arg(userId);
    }
    archive.addEverything(levels);
    archive.stopExport();
    return archive.m_errorText;
}

void CLogsExport::addEverything(const QList<int>& levels)
{
    if (!m_errorText.isEmpty() || !m_file.isOpen())
        return;
    addFolderFiles(Global::settingsDir());
    if (levels.contains(0)) {
        m_ignoreErrors = true;
        addFile(Global::abonentsStatesFilePath(), relativeToRoot(Global::abonentsStatesFilePath()));
        m_ignoreErrors = false;
    }
    for (int level : levels)
        addFolderFiles(Global::logDir(level));
    addInstalledPackages();
    addStatistics(levels);
    addInstallHistory(levels);
}

// The archive is made afresh: whatever stands at its place (a link, a pipe, a file
// of someone else's) is removed first, never opened.
void CLogsExport::startExport(const QString& path)
{
    m_errorText.clear();
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(name.constData(), &info) == 0 && !S_ISDIR(info.st_mode))
        ::unlink(name.constData());
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0 || !m_file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        const QString error = lastSystemError();
        if (fd >= 0)
            ::close(fd);
        if (!m_ignoreErrors)
            m_errorText += QStringLiteral("Не удалось открыть файл '%1' для записи. %2\n").arg(path, error);
        return;
    }
    m_stream.resetStatus();
    m_stream.setDevice(&m_file);
    m_stream.setVersion(CIpcPacket::StreamVersion);
    m_stream << FormatVersion;
}

void CLogsExport::stopExport()
{
    if (m_file.isOpen()) {
        if (!m_file.flush())
            m_stream.setStatus(QDataStream::WriteFailed);
        ::fchmod(m_file.handle(), Global::modeFromPermissions(Global::configuredFilePermissions()));
    }
    m_file.close();
    m_stream.setDevice(nullptr);
    if (m_stream.status() != QDataStream::Ok && !m_ignoreErrors)
        m_errorText += QStringLiteral("Ошибка записи данных\n");
    m_stream.resetStatus();
}

void CLogsExport::addData(const QString& name, const QByteArray& data, bool skipNonText)
{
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
    entryStream << name << (data.isEmpty() ? QByteArray() : data);
    m_stream << qCompress(entry, -1);
}

void CLogsExport::addFile(const QString& path, const QString& name, bool skipNonText)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (!m_ignoreErrors)
            m_errorText += QStringLiteral("Не удалось открыть файл '%1' для чтения. %2\n").arg(path, file.errorString());
        return;
    }
    addData(name, file.readAll(), skipNonText);
}

// The regular files directly in a folder, links not followed; the IPC key stays out
// of an archive that leaves the machine.
void CLogsExport::addFolderFiles(const QDir& folder)
{
    const QFileInfoList files = folder.entryInfoList(QDir::Files | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Unsorted);
    for (const QFileInfo& file : files) {
        if (folder == Global::settingsDir() && file.fileName() == KeyFileName)
            continue;
        addFile(file.absoluteFilePath(), relativeToRoot(file.absoluteFilePath()));
    }
}

// In place of the Windows uninstall list: the installed Debian packages, one line
// each with the first line of the description and the version.
void CLogsExport::addInstalledPackages()
{
    QFile status(PackageStatusFile);
    if (!status.open(QIODevice::ReadOnly))
        return;
    QString text;
    QString package, description, version;
    bool installed = false;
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
    flush();
    if (!text.isEmpty())
        addData(QStringLiteral("apps.txt"), text.toUtf8());
}

void CLogsExport::addStatistics(const QList<int>& levels)
{
    const QDateTime dateTo = QDateTime::currentDateTime();
    const QDateTime dateFrom = dateTo.addYears(-10);
    QHash<int, QString> connections;
    for (int level : levels) {
        connections[level] = openExportJournal(
            level, QStringLiteral("Не удалось подсчитать статистику сообщений т.к. не удалось открыть базу данных. %1"));
    }
    QString text;
    for (const QString& table :
         { QStringLiteral("inputMessages"), QStringLiteral("outputMessages"), QStringLiteral("transitMessages") }) {
        const QString column = table == QLatin1String("outputMessages") ? QStringLiteral("dtCreated") : QStringLiteral("dtReceived");
        qint64 totalCount = 0;
        qint64 totalSize = 0;
        QString details;
        for (int level : levels) {
            QSqlDatabase database = QSqlDatabase::database(connections.value(level), false);
            if (!database.isOpen())
                continue;
            QSqlQuery query(database);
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
            if (!query.next())
                continue;
            const int count = query.value(0).toInt();
            const qint64 size = query.value(1).toLongLong();
            totalCount += count;
            totalSize += size;
            details += QStringLiteral("   %1: %2 %3\n")
                           .arg(level)
                           .arg(count, 23)
                           .arg(Global::sizeToString(size), 15);
        }
        text += QStringLiteral("%1: %2 %3\n").arg(table, 15).arg(totalCount, 10).arg(Global::sizeToString(totalSize), 15) + details;
    }
    for (const QString& name : qAsConst(connections))
        closeExportJournal(name);
    addData(QStringLiteral("statistics.txt"), text.toUtf8());
}

void CLogsExport::addInstallHistory(const QList<int>& levels)
{
    QString text = QStringLiteral("Секретность   Дата установки        Пользователь\n");
    for (int level : levels) {
        const QString name = openExportJournal(
            level, QStringLiteral("Не удалось найти данные об установке программы в журнале, не удалось открыть базу данных. %1"));
        {
            QSqlDatabase database = QSqlDatabase::database(name, false);
            if (database.isOpen()) {
                QSqlQuery query(database);
                if (!query.exec(QStringLiteral("SELECT dt, user FROM userActions WHERE action == 'Установка программы'"))) {
                    log(QStringLiteral("CLogsExport"),
                        QStringLiteral("Не удалось найти данные об установке программы в журнале, уровня секретности %1. %2")
                            .arg(level)
                            .arg(query.lastError().text()));
                }
                while (query.next()) {
                    text += QStringLiteral("     %1        %2   %3\n")
                                .arg(level)
                                .arg(query.value(0).toDateTime().toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")),
                                     query.value(1).toString());
                }
            }
        }
        closeExportJournal(name);
    }
    addData(QStringLiteral("install.txt"), text.toUtf8());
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
    if (version != FormatVersion) {
        m_errorText += QStringLiteral("Версия файла '%1' не совпадает с ожидаемой '%2'\n").arg(version).arg(FormatVersion);
        return;
    }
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
        if (entry.isEmpty() || entryStream.status() != QDataStream::Ok) {
            m_errorText += QStringLiteral("Данные повреждены, следующая позиция %1\n").arg(archive.pos());
            continue;
        }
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
    bool made = false;
    readArchive(path, [&](const QString& name, const QByteArray& data) {
        if (!made && !QDir().mkpath(target)) {
            m_errorText += QStringLiteral("Не удалось создать каталог для импорта\n");
            return;
        }
        made = true;
        const QString output = target + QLatin1Char('/') + name;
        QFile file;
        if (!QDir().mkpath(QFileInfo(output).absolutePath()) || !openNoFollow(file, output, O_TRUNC)) {
            m_errorText += QStringLiteral("Не удалось открыть файл '%1' для записи. %2\n").arg(output, lastSystemError());
            return;
        }
        if (file.write(data) != data.size())
            m_errorText += QStringLiteral("Не удалось записать файл '%1'. %2\n").arg(output, file.errorString());
    });
    return m_errorText;
}
