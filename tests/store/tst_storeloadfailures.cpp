// Guards the loaders of the message folder records against every kind of bad file:
// each failure gives its exact text, hostile counts never size an allocation, and an
// attachment name never leads out of the message's "files/" folder.
#include "cmessagestatuses.h"
#include "cormixmessage.h"
#include "crecordbytes.h"
#include "ctestinstallation.h"
#include "ctransmitinfo.h"
#include "globalpaths.h"

#include <QTest>

#include <functional>
#include <limits>
#include <memory>

namespace {

// Picks the loader a row drives and so the file it targets: PlainMessage and OrmixMessage both
// read message.info, Transmit reads transmit.info and States reads message.states. Rows carry it
// as an int.
enum Record { PlainMessage, OrmixMessage, Transmit, States };
// How the row prepares the message folder: NoFolder creates nothing, NoFile creates only the
// folder, FolderInPlace puts a directory where the file should be so that opening it fails, and
// FileBytes writes the row's bytes to the file.
enum Setup { NoFolder, NoFile, FolderInPlace, FileBytes };

// Every time field in the built records uses this one fixed moment, so the bytes of a row never
// depend on when the test runs.
const QDateTime Stamp(QDate(2024, 5, 6), QTime(7, 8, 9));
// The length is passed explicitly because the literal begins with NUL bytes, which a plain
// C-string constructor would stop at. These bytes are written to the file uncompressed and must
// fail to decompress.
const QByteArray NotCompressed("\x00\x00\x00\x20not a compressed block", 25);
// Largest qint32 value. It is used as a count that no file of this size could hold, so a loader
// that reserved space from the count before reading the data would try to allocate billions of
// elements.
const quint32 Huge = 0x7FFFFFFF;

// Each message row changes one or two of these defaults to build exactly one kind of damage.
struct MessageFields
{
    // The message loader expects 4, as the "version 3" row's expected text shows.
    qint32 version = 4;
    // Rows show that 4 and -1 are rejected with the value quoted in the error.
    qint32 secrecy = 1;
    // Rows show that 3 and -1 are rejected with the value quoted in the error.
    qint8 priority = 1;
    // Only one receiver is ever written, so any larger count makes the loader read past the end of
    // the data.
    qint32 receiverCount = 1;
    // Only one attachment is ever written, so any larger count makes the loader read past the end
    // of the data.
    qint32 attachCount = 1;
    QString attachName = QStringLiteral("a.txt");
    // Without this part the record is complete for CMessage but ends early for COrmixMessage.
    bool ormixPart = true;
    qint32 partVersion = 1;
    qint8 createdKind = 0; // the time kind byte of the creation time
    QString createdZone;   // written after the kind byte 3 (a named zone)
    bool fixedOffset = false; // the zone written as "OffsetFromUtc" with its fields, offset 0
    // A negative value must be reported as damage.
    qint64 attachSize = 10;
    // The maximum qint64 must be reported as damage, because adding it to the size would overflow.
    qint64 attachStoredSize = 10;
};

// Writes the uncompressed message record field by field, in the order the loader reads it. The
// creation time is written from its raw parts instead of through dateTime(), so that the kind byte
// and the zone can take values a real QDateTime would not give.
QByteArray messageBytes(const MessageFields& f)
{
    CRecordBytes bytes;
    bytes.i32(f.version).i32(1).str(QStringLiteral("id")).i32(f.secrecy).i8(f.priority)
        .i64(Stamp.date().toJulianDay()).u32(quint32(Stamp.time().msecsSinceStartOfDay())).i8(f.createdKind);
    // For a fixed offset, the zone is written as a tagged block: the tag, the id, a zero offset,
    // two empty strings, a zero number and an empty string. Otherwise only the zone name follows
    // the kind byte.
    if (f.createdKind == Qt::TimeZone && f.fixedOffset)
        bytes.str(QStringLiteral("OffsetFromUtc")).str(f.createdZone).i32(0).str(QString()).str(QString()).i32(0).str(QString());
    else if (f.createdKind == Qt::TimeZone)
        bytes.str(f.createdZone);
    // After a second time field and the sender's two strings come the counted receiver pairs, then
    // the attachments: name, two empty strings, size and stored size.
    bytes.dateTime(Stamp.toUTC()).str(QStringLiteral("Отправитель")).str(QStringLiteral("отправитель"))
        .i32(f.receiverCount).str(QStringLiteral("Р")).str(QStringLiteral("р"))
        .i32(f.attachCount).str(f.attachName).str(QString()).str(QString()).i64(f.attachSize).i64(f.attachStoredSize);
    // The subclass part is the only thing COrmixMessage reads beyond the base record.
    if (f.ormixPart)
        bytes.i32(f.partVersion).str(QStringLiteral("тема")).str(QString()).dateTime(QDateTime());
    return bytes.data();
}

// Starts from the defaults and applies the change, if any. An empty function gives the unchanged
// record.
QByteArray message(const std::function<void(MessageFields&)>& change = {})
{
    MessageFields fields;
    if (change)
        change(fields);
    return messageBytes(fields);
}

// One route string and two entries are always written, whatever the counts say. An entry is a name
// and two ints, so a large count runs out of data after two entries.
QByteArray transmit(qint32 version, quint32 routeCount, qint32 entryCount)
{
    CRecordBytes bytes;
    bytes.i32(version).str(QStringLiteral("id")).boolean(false).dateTime(Stamp);
    bytes.u32(routeCount).str(QStringLiteral("узел"));
    bytes.i32(entryCount).str(QStringLiteral("а")).i32(10).i32(0).str(QStringLiteral("б")).i32(100).i32(1);
    return bytes.data();
}

// Two receiver blocks are written. The first always declares one row, and the second declares
// rowCount but still has data for only one row.
QByteArray states(qint32 version, qint32 receiverCount, qint32 rowCount)
{
    return CRecordBytes()
        .i32(version).str(QStringLiteral("id")).i32(receiverCount)
        .str(QStringLiteral("а")).i32(1).dateTime(Stamp.toUTC()).i32(1).str(QString())
        .str(QStringLiteral("б")).i32(rowCount).dateTime(Stamp.toUTC()).i32(3).str(QString())
        .data();
}

// PlainMessage and OrmixMessage both fall through to the default.
const char* fileName(int record)
{
    switch (record) {
    case Transmit:
        return "transmit.info";
    case States:
        return "message.states";
    default:
        return "message.info";
    }
}

} // namespace

class TestStoreLoadFailures : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void damagedMessageFilesAreReportedAndKept_data();
    void damagedMessageFilesAreReportedAndKept();

private:
    // Replaced in init(), which QtTest calls before every data row, so the previous installation
    // is destroyed and each row starts afresh.
    std::unique_ptr<CTestInstallation> m_installation;
};

void TestStoreLoadFailures::init()
{
    // Resetting the pointer destroys the previous row's installation before the new one is used.
    m_installation = std::make_unique<CTestInstallation>();
    QVERIFY(m_installation->isValid());
}

void TestStoreLoadFailures::damagedMessageFilesAreReportedAndKept_data()
{
    // The enums travel as int, since QTest columns need a registered type.
    QTest::addColumn<int>("record");
    QTest::addColumn<int>("setup");
    QTest::addColumn<QByteArray>("bytes"); // the file's content before compression
    QTest::addColumn<QString>("expected"); // %F the file, %D the folder
    QTest::addColumn<int>("kept");         // receivers or entries left; -1 not looked at

    // arg() fills only %1. The %F stays for the test to replace with the file path.
    const QString badName = QStringLiteral("Недопустимое имя вложения '%1' в файле сообщения %F");
    const QString damaged = QStringLiteral("Файл сообщения поврежден %F");
    // The full record, with the subclass part, that COrmixMessage expects.
    const QByteArray full = message();
    // The same record without the subclass part. Chopped or read as a subclass, it ends in the
    // middle of data.
    const QByteArray basePart = message([](MessageFields& f) { f.ormixPart = false; });

    // Fields that load must save back to a record that loads again.
    QTest::newRow("message: stored size overflows the total") << int(PlainMessage) << int(FileBytes)
        << message([](MessageFields& f) { f.attachStoredSize = std::numeric_limits<qint64>::max(); }) << damaged << -1;
    QTest::newRow("message: negative stored size") << int(PlainMessage) << int(FileBytes)
        << message([](MessageFields& f) { f.attachStoredSize = -1; }) << damaged << -1;
    QTest::newRow("message: negative size") << int(PlainMessage) << int(FileBytes)
        << message([](MessageFields& f) { f.attachSize = -5; }) << damaged << -1;
    // A valid named zone loads with no error and keeps its one receiver.
    QTest::newRow("message: known zone name") << int(PlainMessage) << int(FileBytes)
        << message([](MessageFields& f) { f.createdKind = Qt::TimeZone; f.createdZone = QStringLiteral("Europe/Moscow"); })
        << QString() << 1;
    QTest::newRow("message: zone name with NUL") << int(PlainMessage) << int(FileBytes)
        << message([](MessageFields& f) { f.createdKind = Qt::TimeZone; f.createdZone = QStringLiteral("Europe/Moscow") + QChar(0) + "x"; })
        << damaged << -1;
    QTest::newRow("message: zone name with a control character") << int(PlainMessage) << int(FileBytes)
        << message([](MessageFields& f) { f.createdKind = Qt::TimeZone; f.createdZone = QStringLiteral("Europe/Moscow\n"); })
        << damaged << -1;
    QTest::newRow("message: fixed-offset zone named with NUL") << int(PlainMessage) << int(FileBytes)
        << message([](MessageFields& f) {
               f.createdKind = Qt::TimeZone;
               f.fixedOffset = true;
               f.createdZone = QStringLiteral("Europe/Moscow") + QChar(0) + "x";
           })
        << damaged << -1;
    QTest::newRow("message: fixed-offset zone named with a tab") << int(PlainMessage) << int(FileBytes)
        << message([](MessageFields& f) {
               f.createdKind = Qt::TimeZone;
               f.fixedOffset = true;
               f.createdZone = QStringLiteral("UTC\t");
           })
        << damaged << -1;
    // Unlike the transmit loader's text, this one has no %D, so the folder path must not appear.
    QTest::newRow("message: missing folder") << int(PlainMessage) << int(NoFolder) << QByteArray()
        << QStringLiteral("Не удалось зайти в каталог сообщения") << -1;
    QTest::newRow("message: missing file") << int(PlainMessage) << int(NoFile) << QByteArray()
        << QStringLiteral("Файл сообщения не существует") << -1;
    // The tail after the path is the reason the failed open reports for a directory.
    QTest::newRow("message: unreadable") << int(PlainMessage) << int(FolderInPlace) << QByteArray()
        << QStringLiteral("Не удалось открыть файл сообщения для чтения %F - file to open is a directory") << -1;
    QTest::newRow("message: zero bytes") << int(PlainMessage) << int(FileBytes) << QByteArray()
        << QStringLiteral("Файл сообщения пуст") << -1;
    QTest::newRow("message: not compressed") << int(PlainMessage) << int(FileBytes) << NotCompressed
        << QStringLiteral("Не удалось расшифровать сообщение") << -1;
    QTest::newRow("message: version 3") << int(PlainMessage) << int(FileBytes) << message([](MessageFields& f) { f.version = 3; })
        << QStringLiteral("Не удалось прочесть сообщение %F из-за разности версий - 3 отличается от ожидаемой 4") << -1;
    // The receiver is read before the attachments, so it stays after the failure. This is what
    // "kept" checks.
    QTest::newRow("message: ends in the attachments") << int(PlainMessage) << int(FileBytes)
        << basePart.chopped(3) << damaged << 1;
    QTest::newRow("message: ends in the subclass part") << int(OrmixMessage) << int(FileBytes)
        << full.chopped(5) << damaged << 1;
    // The base record ends exactly where the subclass part would start, so the subclass read fails
    // with the receiver already loaded.
    QTest::newRow("message: base record read as subclass") << int(OrmixMessage) << int(FileBytes)
        << basePart << damaged << 1;
    QTest::newRow("message: subclass part version 2") << int(OrmixMessage) << int(FileBytes)
        << message([](MessageFields& f) { f.partVersion = 2; })
        << QStringLiteral("Не удалось прочесть данные сообщения %F: версия данных 2 отличается от ожидаемой 1") << 1;
    QTest::newRow("message: hostile receiver count") << int(PlainMessage) << int(FileBytes)
        << message([](MessageFields& f) { f.receiverCount = Huge; }) << damaged << -1;
    QTest::newRow("message: hostile attachment count") << int(OrmixMessage) << int(FileBytes)
        << message([](MessageFields& f) { f.attachCount = Huge; }) << damaged << -1;
    QTest::newRow("message: secrecy 4") << int(PlainMessage) << int(FileBytes) << message([](MessageFields& f) { f.secrecy = 4; })
        << QStringLiteral("Недопустимый уровень секретности 4 в файле сообщения %F") << -1;
    QTest::newRow("message: secrecy -1") << int(PlainMessage) << int(FileBytes) << message([](MessageFields& f) { f.secrecy = -1; })
        << QStringLiteral("Недопустимый уровень секретности -1 в файле сообщения %F") << -1;
    QTest::newRow("message: priority 3") << int(PlainMessage) << int(FileBytes) << message([](MessageFields& f) { f.priority = 3; })
        << QStringLiteral("Недопустимый приоритет 3 в файле сообщения %F") << -1;
    QTest::newRow("message: priority -1") << int(OrmixMessage) << int(FileBytes) << message([](MessageFields& f) { f.priority = -1; })
        << QStringLiteral("Недопустимый приоритет -1 в файле сообщения %F") << -1;
    // The bad kind stops loading at the creation time, before any receiver is read, so none are
    // left.
    QTest::newRow("message: creation time of kind 7") << int(PlainMessage) << int(FileBytes)
        << message([](MessageFields& f) { f.createdKind = 7; }) << damaged << 0;
    QTest::newRow("message: creation time of kind -1") << int(OrmixMessage) << int(FileBytes)
        << message([](MessageFields& f) { f.createdKind = -1; }) << damaged << 0;
    // Each name is either empty, a dot name, absolute, contains a separator, or starts with a
    // colon. Every one must be rejected with the name quoted back.
    const QStringList hostileNames = { QStringLiteral(""), QStringLiteral("."), QStringLiteral(".."),
                                       QStringLiteral("/etc/passwd"), QStringLiteral("../message.info"),
                                       QStringLiteral("sub/file"), QStringLiteral("..\\..\\boot.ini"),
                                       QStringLiteral(":/resource") };
    // addRow formats the row name, so each name gives its own row, including the empty one.
    for (const QString& name : hostileNames) {
        QTest::addRow("message: attachment named '%s'", qPrintable(name))
            << int(OrmixMessage) << int(FileBytes) << message([&](MessageFields& f) { f.attachName = name; })
            << badName.arg(name) << -1;
    }

    // Here kept 0 means the "stale" entry added before load is gone, even when the load fails.
    QTest::newRow("transmit: missing folder") << int(Transmit) << int(NoFolder) << QByteArray()
        << QStringLiteral("Не удалось зайти в каталог сообщения %D") << 0;
    QTest::newRow("transmit: missing file") << int(Transmit) << int(NoFile) << QByteArray()
        << QStringLiteral("Файл с информацией о передаче сообщения не существует") << 0;
    QTest::newRow("transmit: unreadable") << int(Transmit) << int(FolderInPlace) << QByteArray()
        << QStringLiteral("Не удалось открыть файл с информацией о передаче сообщения для чтения %F - file to open is a directory") << 0;
    QTest::newRow("transmit: zero bytes") << int(Transmit) << int(FileBytes) << QByteArray()
        << QStringLiteral("Файл с информацией о передаче сообщения пуст") << 0;
    QTest::newRow("transmit: not compressed") << int(Transmit) << int(FileBytes) << NotCompressed
        << QStringLiteral("Не удалось расшифровать файл с информацией о передаче сообщения") << 0;
    QTest::newRow("transmit: version 5") << int(Transmit) << int(FileBytes) << transmit(5, 1, 2)
        << QStringLiteral("Не удалось прочесть файл с информацией о передаче сообщения %F из-за разности версий - 5 отличается от ожидаемой 4") << 0;
    QTest::newRow("transmit: version 2") << int(Transmit) << int(FileBytes) << transmit(2, 1, 2)
        << QStringLiteral("Не удалось прочесть файл с информацией о передаче сообщения %F из-за разности версий - 2 отличается от ожидаемой 4") << 0;
    // Cutting three bytes breaks the last int of the second entry, so only the first entry
    // remains.
    QTest::newRow("transmit: ends in the second entry") << int(Transmit) << int(FileBytes) << transmit(4, 1, 2).chopped(3)
        << QStringLiteral("Файл с информацией о передаче сообщения поврежден %F") << 1;
    // Both written entries are read before the data runs out, so two remain.
    QTest::newRow("transmit: hostile entry count") << int(Transmit) << int(FileBytes) << transmit(4, 1, Huge)
        << QStringLiteral("Файл с информацией о передаче сообщения поврежден %F") << 2;
    // The route count is unsigned, and loading fails in the routes before any entry is read.
    QTest::newRow("transmit: hostile route count") << int(Transmit) << int(FileBytes) << transmit(4, 0xFFFFFFFF, 2)
        << QStringLiteral("Файл с информацией о передаче сообщения поврежден %F") << 0;

    // A missing folder or file is not an error for statuses. It only clears the stale model.
    QTest::newRow("states: missing folder") << int(States) << int(NoFolder) << QByteArray() << QString() << 0;
    QTest::newRow("states: missing file") << int(States) << int(NoFile) << QByteArray() << QString() << 0;
    QTest::newRow("states: unreadable") << int(States) << int(FolderInPlace) << QByteArray()
        << QStringLiteral("Не удалось открыть файл для чтения %F") << 0;
    // An empty file gives the same text as an undecodable one, since this loader has no separate
    // "empty" text.
    QTest::newRow("states: zero bytes") << int(States) << int(FileBytes) << QByteArray()
        << QStringLiteral("Не удалось расшифровать файл") << 0;
    QTest::newRow("states: not compressed") << int(States) << int(FileBytes) << NotCompressed
        << QStringLiteral("Не удалось расшифровать файл") << 0;
    QTest::newRow("states: version 3") << int(States) << int(FileBytes) << states(3, 2, 1)
        << QStringLiteral("Версия файла 3 отличается от ожидаемой 4") << 0;
    // Cutting two bytes breaks the end of the second receiver block.
    QTest::newRow("states: ends in a receiver block") << int(States) << int(FileBytes) << states(4, 2, 1).chopped(2)
        << QStringLiteral("Данные повреждены") << 0;
    // A hostile receiver count still reports damage and leaves no models.
    QTest::newRow("states: hostile receiver count") << int(States) << int(FileBytes) << states(4, Huge, 1)
        << QStringLiteral("Данные повреждены") << 0;
    QTest::newRow("states: hostile row count") << int(States) << int(FileBytes) << states(4, 2, Huge)
        << QStringLiteral("Данные повреждены") << 0;
}

void TestStoreLoadFailures::damagedMessageFilesAreReportedAndKept()
{
    QFETCH(int, record);
    QFETCH(int, setup);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    QFETCH(int, kept);

    // The same message folder is used by every row, under input messages folder 0.
    const QDir dir(Global::inputMessagesDir(0).filePath(QStringLiteral("00000001")));
    const QString file = dir.absoluteFilePath(QLatin1String(fileName(record)));
    // Each setup except NoFolder needs the folder.
    if (setup != NoFolder)
        QVERIFY(QDir().mkpath(dir.path()));
    // A directory at the file's path makes the file exist but fail to open.
    if (setup == FolderInPlace)
        QVERIFY(QDir().mkpath(file));
    // Raw bytes stand as they are when they are no record at all.
    if (setup == FileBytes)
        QVERIFY(writeRecordFile(file, bytes.isEmpty() || bytes == NotCompressed ? bytes : qCompress(bytes)));
    // %F and %D become absolute paths, matching what the loaders report.
    expected.replace(QLatin1String("%F"), file).replace(QLatin1String("%D"), dir.absolutePath());

    QString error;
    int left = -1;
    // Both message kinds load through the CMessage interface. An empty string from load() means
    // success.
    if (record == PlainMessage || record == OrmixMessage) {
        std::unique_ptr<CMessage> message(record == OrmixMessage ? new COrmixMessage : new CMessage);
        error = message->load(dir);
        // On failure, receivers read before the error stay in the object.
        left = message->receivers.size();
    } else if (record == Transmit) {
        CTransmitInfo info;
        // Pre-filled so the row can check that loading clears earlier entries even when it fails.
        info.addInfo(QStringLiteral("stale"), 0, 0);
        error = info.load(dir);
        left = info.infos().size();
    } else {
        CMessageStatuses statuses;
        // Pre-filled so the row can check that loading clears earlier models even when it fails.
        statuses.insertModel(QStringLiteral("stale"));
        error = statuses.load(dir);
        left = statuses.models().size();
    }
    QCOMPARE(error, expected);
    // A kept value of -1 leaves the count unchecked.
    if (kept >= 0)
        QCOMPARE(left, kept);
}

// Runs without a GUI application. The .moc include is needed because the Q_OBJECT class is
// declared in this .cpp.
QTEST_GUILESS_MAIN(TestStoreLoadFailures)
#include "tst_storeloadfailures.moc"
