// Guards the logs archive: an export unpacked again gives back every stored file byte
// for byte (and only the levels asked for, never the IPC key), the generated texts are
// there, and hostile archives (foreign version, damaged entries, names that climb out
// of the target folder) unpack nothing outside it and lose nothing after a bad entry.

#include "cjournalschema.h"
#include "clogsexport.h"
#include "ctestinstallation.h"
#include "globalpaths.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

#include <cerrno>
#include <sys/stat.h>

namespace {

// Creates any missing parent folders first. A failed open writes nothing and reports nothing, so a
// fixture that could not be written only shows up later as a content mismatch.
void writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(data);
}

// Returns "<missing>" for a file that cannot be opened, never an empty array. Otherwise the check
// on the empty settings/empty.conf would pass even when the file was not unpacked.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Builds one archive entry in the form the reader is expected to decode: the name and the bytes
// serialized with QDataStream, then the whole payload passed through qCompress.
QByteArray entry(const QString& name, const QByteArray& data)
{
    QByteArray payload;
    QDataStream stream(&payload, QIODevice::WriteOnly);
    stream << name << data;
    return qCompress(payload);
}

// Lays out an archive as a qint32 version followed by each compressed entry written as a
// QByteArray, which is a 4-byte length and then its bytes. Hand-made damaged entries go through
// here unchanged.
QByteArray archiveOf(qint32 version, const QList<QByteArray>& entries)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << version;
    for (const QByteArray& compressed : entries)
        stream << compressed;
    return bytes;
}

} // namespace

class tst_LogsExport : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip();
    void archiveFolderMissing();
    void hostileArchives_data();
    void hostileArchives();
};

void tst_LogsExport::roundTrip()
{
    CTestInstallation tree;
    // An empty file, bytes that include a zero, and Cyrillic text, spread over levels 0 and 1, so
    // the round trip compares exact bytes rather than text.
    const QMap<QString, QByteArray> stored {
        { QStringLiteral("settings/settings.ini"), "[Ports]\n" },
        { QStringLiteral("settings/empty.conf"), QByteArray() },
        { QStringLiteral("data/0/abonents.states"), QByteArray("\x00\x01", 2) },
        { QStringLiteral("data/0/log/ormixGuard_root_2026.12.13.log"), "журнал 0" },
        { QStringLiteral("data/1/log/ormix_user_2026.12.13.log"), "журнал 1" },
    };
    for (auto file = stored.cbegin(); file != stored.cend(); ++file)
        writeFile(tree.path(file.key()), file.value());
    // Both files are present on disk but must not be exported: the key file, and a log of level 2,
    // which the export below does not ask for.
    writeFile(tree.path(QStringLiteral("settings/ipc.key")), "salt=secret");
    writeFile(tree.path(QStringLiteral("data/2/log/secret.log")), "level 2");
    {
        // A named connection, so it can be removed afterwards. The inner block ends journal and
        // query before removeDatabase, which expects no live handles to the connection.
        QSqlDatabase journal = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fixture"));
        journal.setDatabaseName(Global::journalsFilePath(0));
        QVERIFY(journal.open());
        QSqlQuery query(journal);
        for (const CJournalSchema::Statement& statement : CJournalSchema::statements())
            QVERIFY(query.exec(QString::fromUtf8(statement.sql)));
        // One message of 2048 bytes dated yesterday. The statistics check below expects a count of
        // 1 and "2.0 КБайт" from it.
        QVERIFY(query.prepare(QStringLiteral("INSERT INTO inputMessages (messageId, dtCreated, dtReceived, sender, receivers, "
                                             "statuses, statusesLast, attachesCount, messageSize, priority) "
                                             "VALUES ('m1', :dt, :dt, 's', 'r', '', '', 0, 2048, 1)")));
        query.bindValue(QStringLiteral(":dt"), QDateTime::currentDateTime().addDays(-1));
        QVERIFY(query.exec());
        QVERIFY(query.prepare(QStringLiteral("INSERT INTO userActions (dt, user, action, typeDetails) "
                                             "VALUES (:dt, 'оператор', 'Установка программы', 0)")));
        // A fixed time, so install.txt can be compared exactly, as "02.01.2026 03:04:05".
        query.bindValue(QStringLiteral(":dt"), QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5)));
        QVERIFY(query.exec());
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fixture"));

    const QString archive = tree.path(QStringLiteral("data/0/logs.ormix"));
    // Both exportLogs and import report success with an empty string.
    QCOMPARE(CLogsExport::exportLogs(archive, { 0, 1 }), QString());
    const QString unpacked = tree.path(QStringLiteral("unpacked"));
    CLogsExport reader;
    QCOMPARE(reader.import(archive, QDir(unpacked)), QString());

    for (auto file = stored.cbegin(); file != stored.cend(); ++file)
        QCOMPARE(readFile(unpacked + QLatin1Char('/') + file.key()), file.value());
    QVERIFY(!QFile::exists(unpacked + QStringLiteral("/settings/ipc.key")));
    QVERIFY(!QFile::exists(unpacked + QStringLiteral("/data/2/log/secret.log")));
    const QString statistics = QString::fromUtf8(readFile(unpacked + QStringLiteral("/statistics.txt")));
    QVERIFY2(statistics.startsWith(QStringLiteral("  inputMessages:          1       2.0 КБайт\n   0:")), qPrintable(statistics));
    // Six line breaks in all: the inputMessages line comes first, followed by the per-level lines.
    QCOMPARE(statistics.count(QLatin1Char('\n')), 6);
    QCOMPARE(QString::fromUtf8(readFile(unpacked + QStringLiteral("/install.txt"))),
             QStringLiteral("Секретность   Дата установки        Пользователь\n     0        02.01.2026 03:04:05   оператор\n"));
    // The application listing is checked only where the dpkg status file exists, since it has no
    // source otherwise.
    if (QFile::exists(QStringLiteral("/var/lib/dpkg/status")))
        QVERIFY(readFile(unpacked + QStringLiteral("/apps.txt")).contains("\t- "));
}

void tst_LogsExport::archiveFolderMissing()
{
    CTestInstallation tree;
    const QString archive = tree.path(QStringLiteral("missing/logs.ormix"));
    // The folder "missing" is never created, so the archive cannot be opened for writing. The
    // message names the path, adds the system reason, and ends in a single line break.
    const QString result = CLogsExport::exportLogs(archive, { 0 });
    QVERIFY2(result.startsWith(QStringLiteral("Не удалось открыть файл '%1' для записи. ").arg(archive)), qPrintable(result));
    QCOMPARE(result.count(QLatin1Char('\n')), 1);
}

void tst_LogsExport::hostileArchives_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QString>("errors");
    QTest::addColumn<QStringList>("unpacked");

    // A valid entry placed after a bad one, to show that reading goes on past the failure.
    const QByteArray good = entry(QStringLiteral("ok/a.txt"), "a");
    QTest::newRow("version 2") << archiveOf(2, { good }) << "Версия файла '2' не совпадает с ожидаемой '1'\n" << QStringList();
    // The version takes 4 bytes, then the stored entry takes 4 for its length and 20 for its
    // bytes, so the next entry starts at 4 + 4 + 20 = 28.
    QTest::newRow("damaged entry, then a good one")
        << archiveOf(1, { QByteArray("\x00\x00\x00\x10garbage-garbage!", 20), good })
        << "Данные повреждены, следующая позиция 28\n" << QStringList { "ok/a.txt" };
    QTest::newRow("name climbing out") << archiveOf(1, { entry(QStringLiteral("../escaped.txt"), "x"), good })
                                       << "Недопустимое имя файла в архиве '../escaped.txt'\n" << QStringList { "ok/a.txt" };
    QTest::newRow("absolute name") << archiveOf(1, { entry(QStringLiteral("/tmp/escaped.txt"), "x") })
                                   << "Недопустимое имя файла в архиве '/tmp/escaped.txt'\n" << QStringList();
    QTest::newRow("backslash") << archiveOf(1, { entry(QStringLiteral("..\\escaped.txt"), "x") })
                               << "Недопустимое имя файла в архиве '..\\escaped.txt'\n" << QStringList();
    // "<target>" is replaced in hostileArchives by the real folder, which changes with every run.
    const QString refused = QStringLiteral("Не удалось открыть файл '<target>/%1' для записи. %2\n");
    // "out" is a link to the temporary folder that holds target. Writing through it would leave
    // escaped.txt there, so the reader must fail with ENOTDIR and still unpack ok/a.txt.
    QTest::newRow("folder of the target that links out")
        << archiveOf(1, { entry(QStringLiteral("out/escaped.txt"), "x"), good })
        << refused.arg(QStringLiteral("out/escaped.txt"), qt_error_string(ENOTDIR)) << QStringList { "ok/a.txt" };
    // A FIFO sits at the entry's name. The reader must refuse it as not a regular file rather than
    // write into it or block on it.
    QTest::newRow("pipe at a file's name") << archiveOf(1, { entry(QStringLiteral("pipe"), "x"), good })
                                           << refused.arg(QStringLiteral("pipe"), QStringLiteral("это не обычный файл")) << QStringList { "ok/a.txt" };
}

void tst_LogsExport::hostileArchives()
{
    QFETCH(QByteArray, archive);
    QFETCH(QString, errors);
    QFETCH(QStringList, unpacked);

    // The temporary folder holds both the archive and the target, so an escape through "out" would
    // leave escaped.txt directly in it, where the check below looks.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("hostile.ormix"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(archive);
    file.close();
    // What another account may have left in the folder: a link out of it and a pipe.
    const QString target = dir.filePath(QStringLiteral("target"));
    QVERIFY(QDir().mkpath(target));
    QVERIFY(QFile::link(dir.path(), target + QStringLiteral("/out")));
    QCOMPARE(::mkfifo(QFile::encodeName(target + QStringLiteral("/pipe")).constData(), 0666), 0);
    CLogsExport reader;
    // The errors form one string of lines, so exact equality also proves that no extra error was
    // reported.
    QCOMPARE(reader.import(path, QDir(target)), QString(errors).replace(QStringLiteral("<target>"), target));
    for (const QString& name : unpacked)
        QVERIFY(QFile::exists(target + QLatin1Char('/') + name));
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("escaped.txt"))));
    // An absolute name must neither be unpacked at its own path nor anywhere else.
    QVERIFY(!QFile::exists(QStringLiteral("/tmp/escaped.txt")));
}

QTEST_GUILESS_MAIN(tst_LogsExport)
#include "tst_logsexport.moc"
