// Guards "message.info": the exact bytes that travel between workstations, the message
// id, the folder step of save and load, the bounds of a record a peer sends, and the
// names shared by the store.
#include "cormixmessage.h"
#include "crecordbytes.h"
#include "ctestinstallation.h"
#include "globalpaths.h"

#include <QRegularExpression>
#include <QTest>

#include <memory>

namespace {

// The 400 ms part must survive the round trip, since loads compare created exactly.
const QDateTime GoldenCreated(QDate(2024, 3, 5), QTime(10, 20, 30, 400));
const QDateTime GoldenDeadline(QDate(2024, 3, 10), QTime(18, 0));

// A message to two receivers with two attachments and the COrmixMessage part; the
// attachment's journal text is empty and its further text null, so both forms travel.
void fillGolden(COrmixMessage& message)
{
    // A 25-digit id; its first 15 digits are the golden created time in the zzzssmmhhyyMMdd form
    // the id test checks.
    message.messageId = QStringLiteral("4003020102403050000000042");
    message.secrecy = 2;
    message.priority = CMessage::PriorityHigh;
    message.sender = QStringLiteral("Центр связи");
    message.senderFilteredName = QStringLiteral("центрсвязи");
    message.receivers = { { QStringLiteral("Узел 1"), QStringLiteral("узел1") },
                          { QStringLiteral("Пункт-Б"), QStringLiteral("пунктб") } };
    // Attachment fields in order are name, note, clientData, size and storedSize; totals below add
    // the stored sizes 1480 and 20001.
    message.attachments = { { QStringLiteral("report.txt"), QStringLiteral(""), QString(), 1500, 1480 },
                            { QStringLiteral("карта.png"), QStringLiteral("схема"), QStringLiteral("x"), 20000, 20001 } };
    message.title = QStringLiteral("Сводка");
    message.clientData = QStringLiteral("данные клиента");
    message.deadline = GoldenDeadline;
}

QByteArray goldenRecord(const QDateTime& created, const QDateTime& createdUtc)
{
    // The expected uncompressed bytes field by field in record order: secrecy 2 as i32, priority
    // high as i8 2, both created times, sender pair, receiver count with name pairs, attachment
    // count with five fields each, then title, client data and deadline. Created times are
    // parameters because save() restamps them.
    return CRecordBytes()
        .i32(4)
        .i32(1)
        .str(QStringLiteral("4003020102403050000000042"))
        .i32(2)
        .i8(2)
        .dateTime(created)
        .dateTime(createdUtc)
        .str(QStringLiteral("Центр связи"))
        .str(QStringLiteral("центрсвязи"))
        .i32(2)
        .str(QStringLiteral("Узел 1")).str(QStringLiteral("узел1"))
        .str(QStringLiteral("Пункт-Б")).str(QStringLiteral("пунктб"))
        .i32(2)
        .str(QStringLiteral("report.txt")).str(QStringLiteral("")).str(QString()).i64(1500).i64(1480)
        .str(QStringLiteral("карта.png")).str(QStringLiteral("схема")).str(QStringLiteral("x")).i64(20000).i64(20001)
        .i32(1)
        .str(QStringLiteral("Сводка"))
        .str(QStringLiteral("данные клиента"))
        .dateTime(GoldenDeadline)
        .data();
}

// The head of a record up to its receivers' count; the rest as the caller adds it.
CRecordBytes recordHead(qint32 receivers)
{
    // A record head with id "m-peer", secrecy 0, priority 1 and sender "hq", ending at the
    // receivers' count; with nothing after it, a reader that trusted a count would run out of
    // bytes.
    return CRecordBytes()
        .i32(4).i32(1).str(QStringLiteral("m-peer")).i32(0).i8(1)
        .dateTime(GoldenCreated).dateTime(GoldenCreated.toUTC())
        .str(QStringLiteral("hq")).str(QStringLiteral("hq"))
        .i32(receivers);
}

// qCompress's bytes with the expanded size it states in front replaced.
QByteArray claiming(QByteArray compressed, quint32 expanded)
{
    // qCompress puts the expanded size in front as four big-endian bytes; this writes them most
    // significant first, so 0x00010203 becomes 00 01 02 03.
    for (int i = 0; i < 4; ++i)
        compressed[i] = char(expanded >> (24 - 8 * i));
    return compressed;
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    // An empty array if the file cannot be opened, so a compare against it then fails.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestMessageRecord : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void loadsHandBuiltRecord();
    void savesExactBytes();
    void plainMessageReadsBasePartOnly();
    void plainRoundTripKeepsNullAndEmptyTexts();
    void generatedIdAndRestampedTimes();
    void generatedIdNamesItsLevel();
    void saveIntoUncreatableFolder();
    void missingFileStillNamesFolder();
    void priorityNames_data();
    void priorityNames();
    void dirTypeNames_data();
    void dirTypeNames();
    void peerRecordsHeldToTheirBounds_data();
    void peerRecordsHeldToTheirBounds();
    void attachNames_data();
    void attachNames();

private:
    // The folder "00000001" under the level-0 output messages folder; init creates it for every
    // test.
    QDir messageDir() const { return QDir(Global::outputMessagesDir(0).filePath(QStringLiteral("00000001"))); }

    std::unique_ptr<CTestInstallation> m_installation;
};

void TestMessageRecord::init()
{
    m_installation = std::make_unique<CTestInstallation>();
    QVERIFY(m_installation->isValid());
    // mkpath gives save() and writeRecordFile an existing folder to work in.
    QVERIFY(QDir().mkpath(messageDir().path()));
}

void TestMessageRecord::loadsHandBuiltRecord()
{
    const QString path = messageDir().filePath(QStringLiteral("message.info"));
    // The record is compressed with qCompress, as the saved form is.
    QVERIFY(writeRecordFile(path, qCompress(goldenRecord(GoldenCreated, GoldenCreated.toUTC()))));

    COrmixMessage message;
    QCOMPARE(message.load(messageDir()), QString());
    QCOMPARE(message.type, 1);
    QCOMPARE(message.messageId, QStringLiteral("4003020102403050000000042"));
    QCOMPARE(message.filePath, QFileInfo(path).absoluteFilePath());
    QCOMPARE(message.secrecy, 2);
    QCOMPARE(message.priority, CMessage::PriorityHigh);
    QCOMPARE(message.created, GoldenCreated);
    // created comes back in local time and createdUtc in UTC, not merely equal instants.
    QCOMPARE(message.created.timeSpec(), Qt::LocalTime);
    QCOMPARE(message.createdUtc, GoldenCreated.toUTC());
    QCOMPARE(message.createdUtc.timeSpec(), Qt::UTC);
    QCOMPARE(message.sender, QStringLiteral("Центр связи"));
    QCOMPARE(message.senderFilteredName, QStringLiteral("центрсвязи"));
    QCOMPARE(message.receivers.size(), 2);
    QCOMPARE(message.receivers.at(1).name, QStringLiteral("Пункт-Б"));
    QCOMPARE(message.receivers.at(1).filteredName, QStringLiteral("пунктб"));
    QCOMPARE(message.attachments.size(), 2);
    const MessageAttach& first = message.attachments.at(0);
    QCOMPARE(first.name, QStringLiteral("report.txt"));
    // An empty note stays empty but not null, and a null clientData stays null.
    QVERIFY(first.note.isEmpty() && !first.note.isNull());
    QVERIFY(first.clientData.isNull());
    QCOMPARE(first.size, qint64(1500));
    QCOMPARE(first.storedSize, qint64(1480));
    QCOMPARE(message.attachments.at(1).name, QStringLiteral("карта.png"));
    QCOMPARE(message.attachments.at(1).note, QStringLiteral("схема"));
    QCOMPARE(message.attachments.at(1).clientData, QStringLiteral("x"));
    QCOMPARE(message.title, QStringLiteral("Сводка"));
    QCOMPARE(message.clientData, QStringLiteral("данные клиента"));
    QCOMPARE(message.deadline, GoldenDeadline);
    // totalSize is the record file's size plus the stored sizes, 1480 + 20001 = 21481 bytes more
    // than the file.
    QCOMPARE(message.totalSize, QFileInfo(path).size() + 1480 + 20001);
    // Progress counts the record by this size instead of a look at the file.
    QCOMPARE(message.recordSize(), QFileInfo(path).size());
    QCOMPARE(message.dir().absolutePath(), messageDir().absolutePath());
}

void TestMessageRecord::peerRecordsHeldToTheirBounds_data()
{
    QTest::addColumn<QByteArray>("compressed");
    // An empty error means the record must be taken; otherwise the result must begin with this
    // text.
    QTest::addColumn<QString>("error"); // the start of it; empty: taken

    const QByteArray golden = goldenRecord(GoldenCreated, GoldenCreated.toUTC());
    // The golden record followed by MaxPeerRecordSize zero bytes, which expands past the bound yet
    // compresses small.
    const QByteArray large = golden + QByteArray(CMessage::MaxPeerRecordSize, '\0');
    QTest::newRow("the golden record") << qCompress(golden) << QString();
    // Refused from the size the header states, before anything is expanded.
    QTest::newRow("one that states it expands past the bound")
        << claiming(qCompress(golden), CMessage::MaxPeerRecordSize + 1) << QStringLiteral("Запись сообщения занимает");
    // The header states the golden size but the data expands to more, so the record is refused as
    // unreadable.
    QTest::newRow("one that expands past the bound, stating less")
        << claiming(qCompress(large), quint32(golden.size())) << QStringLiteral("Не удалось расшифровать сообщение");
    // The counts come alone: a reader that built anything from them would run out of
    // bytes and call the record damaged instead.
    QTest::newRow("more receivers than a message may name")
        << qCompress(recordHead(CMessage::MaxReceivers + 1).data())
        << QStringLiteral("В сообщении %1 получатель, допустимо не более %2").arg(CMessage::MaxReceivers + 1).arg(CMessage::MaxReceivers);
    // A count of 1,200,000 attachments after zero receivers, refused with the count named.
    QTest::newRow("1,200,000 attachments")
        << qCompress(recordHead(0).i32(1200000).data())
        << QStringLiteral("В сообщении 1200000 вложений, допустимо не более %1").arg(CMessage::MaxAttachments);
}

void TestMessageRecord::peerRecordsHeldToTheirBounds()
{
    QFETCH(QByteArray, compressed);
    QFETCH(QString, error);
    COrmixMessage message;
    const QString result = message.readPeerRecord(compressed);
    // The result is printed if the check fails.
    QVERIFY2(error.isEmpty() ? result.isEmpty() : result.startsWith(error), qPrintable(result));
    if (error.isEmpty())
        QCOMPARE(message.totalSize, qint64(compressed.size()) + 1480 + 20001);
}

void TestMessageRecord::savesExactBytes()
{
    COrmixMessage message;
    fillGolden(message);
    // Taken before save so that the restamped created time can be bounded.
    const QDateTime before = QDateTime::currentDateTime();
    QCOMPARE(message.save(messageDir()), QString());
    QVERIFY(message.created >= before && message.created <= QDateTime::currentDateTime());
    QCOMPARE(message.createdUtc, message.created.toUTC());

    const QByteArray written = fileBytes(messageDir().filePath(QStringLiteral("message.info")));
    // The file, uncompressed, equals the golden bytes built with the times save() stamped.
    QCOMPARE(qUncompress(written), goldenRecord(message.created, message.createdUtc));
    QCOMPARE(message.totalSize, qint64(written.size()) + 1480 + 20001);
    QCOMPARE(message.filePath, messageDir().absoluteFilePath(QStringLiteral("message.info")));
}

// A plain CMessage reads a record that carries the COrmixMessage part: type stays 1 and the base
// fields load.
void TestMessageRecord::plainMessageReadsBasePartOnly()
{
    QVERIFY(writeRecordFile(messageDir().filePath(QStringLiteral("message.info")),
                            qCompress(goldenRecord(GoldenCreated, GoldenCreated.toUTC()))));
    CMessage message;
    QCOMPARE(message.load(messageDir()), QString());
    QCOMPARE(message.type, 1);
    QCOMPARE(message.receivers.size(), 2);
    QCOMPARE(message.attachments.size(), 2);
}

void TestMessageRecord::plainRoundTripKeepsNullAndEmptyTexts()
{
    CMessage saved;
    saved.messageId = QStringLiteral("id");
    saved.secrecy = 3;
    saved.priority = CMessage::PriorityLow;
    // An empty but not null sender; senderFilteredName is never set and must load as null.
    saved.sender = QStringLiteral("");
    saved.receivers = { { QStringLiteral("А"), QStringLiteral("а") } };
    // Note null and clientData empty, the reverse of the golden attachment, so both forms travel
    // in both fields.
    saved.attachments = { { QStringLiteral("a.bin"), QString(), QStringLiteral(""), 0, 0 } };
    QCOMPARE(saved.save(messageDir()), QString());

    CMessage loaded;
    QCOMPARE(loaded.load(messageDir()), QString());
    // A plain CMessage saves type 0.
    QCOMPARE(loaded.type, 0);
    QCOMPARE(loaded.messageId, saved.messageId);
    QCOMPARE(loaded.secrecy, 3);
    QCOMPARE(loaded.priority, CMessage::PriorityLow);
    QCOMPARE(loaded.created, saved.created);
    QCOMPARE(loaded.createdUtc, saved.createdUtc);
    QVERIFY(loaded.sender.isEmpty() && !loaded.sender.isNull());
    QVERIFY(loaded.senderFilteredName.isNull());
    QCOMPARE(loaded.receivers.at(0).name, QStringLiteral("А"));
    QVERIFY(loaded.attachments.at(0).note.isNull());
    QVERIFY(!loaded.attachments.at(0).clientData.isNull());
    QCOMPARE(loaded.totalSize, saved.totalSize);
}

// An id made at a level names it, whatever the random draw: many draws per level.
void TestMessageRecord::generatedIdNamesItsLevel()
{
    // Four levels with 50 saves each, 200 ids in all.
    for (int level = 0; level < 4; ++level) {
        for (int draw = 0; draw < 50; ++draw) {
            COrmixMessage message;
            message.secrecy = level;
            QCOMPARE(message.save(messageDir()), QString());
            QVERIFY2(QRegularExpression(QStringLiteral("^\\d{25}$")).match(message.messageId).hasMatch(), qPrintable(message.messageId));
            QCOMPARE(CMessage::idLevel(message.messageId), level);
        }
    }
    // A text that is not a 25-digit id gives -1.
    QCOMPARE(CMessage::idLevel(QStringLiteral("m1")), -1);
    // A fixed 25-digit id is expected to name level 3.
    QCOMPARE(CMessage::idLevel(QStringLiteral("2685655032612151316573299")), 3);
}

void TestMessageRecord::generatedIdAndRestampedTimes()
{
    COrmixMessage message;
    QCOMPARE(message.save(messageDir()), QString());
    const QString id = message.messageId;
    QVERIFY2(QRegularExpression(QStringLiteral("^\\d{25}$")).match(id).hasMatch(), qPrintable(id));
    // The first 15 digits are the created time as zzzssmmhhyyMMdd: 2024-03-05 10:20:30.400 gives
    // "400302010240305".
    QCOMPARE(id.left(15), message.created.toString(QStringLiteral("zzzssmmhhyyMMdd")));

    const QDateTime firstCreated = message.created;
    // The 5 ms sleep lets the second save stamp a later created time.
    QTest::qSleep(5);
    QCOMPARE(message.save(messageDir()), QString());
    // Saving again keeps the id while restamping both created times.
    QCOMPARE(message.messageId, id);
    QVERIFY(message.created > firstCreated);
    QCOMPARE(message.createdUtc, message.created.toUTC());

    COrmixMessage other;
    // A message saved in another folder gets a different id.
    QCOMPARE(other.save(QDir(Global::outputMessagesDir(0).filePath(QStringLiteral("00000002")))), QString());
    QVERIFY(other.messageId != id);
}

void TestMessageRecord::saveIntoUncreatableFolder()
{
    // A file named "blocker" stands where a folder is needed, so the message folder under it
    // cannot be made.
    const QString blocker = Global::outputMessagesDir(0).filePath(QStringLiteral("blocker"));
    QVERIFY(writeRecordFile(blocker, "file, not a folder"));
    const QDir target(blocker + QStringLiteral("/00000001"));

    COrmixMessage message;
    QCOMPARE(message.save(target), QStringLiteral("Не удалось создать каталог сообщения %1").arg(target.absolutePath()));
    // A failed save leaves filePath empty.
    QVERIFY(message.filePath.isEmpty());
}

void TestMessageRecord::missingFileStillNamesFolder()
{
    CMessage message;
    // The error text says the file does not exist, yet dir() still names the folder asked for.
    QCOMPARE(message.load(messageDir()), QStringLiteral("Файл сообщения не существует"));
    QCOMPARE(message.dir().absolutePath(), messageDir().absolutePath());
}

void TestMessageRecord::priorityNames_data()
{
    QTest::addColumn<int>("priority");
    QTest::addColumn<QString>("name");
    QTest::newRow("low") << 0 << QStringLiteral("Низкий");
    QTest::newRow("normal") << 1 << QStringLiteral("Нормальный");
    QTest::newRow("high") << 2 << QStringLiteral("Высокий");
    // Priorities outside 0 to 2 give a null name.
    QTest::newRow("above range") << 3 << QString();
    QTest::newRow("negative") << -1 << QString();
}

void TestMessageRecord::priorityNames()
{
    QFETCH(int, priority);
    QFETCH(QString, name);
    QCOMPARE(CMessage::priorityName(CMessage::Priority(priority)), name);
    QCOMPARE(CMessage::priorityNames(),
             QStringList({ QStringLiteral("Низкий"), QStringLiteral("Нормальный"), QStringLiteral("Высокий") }));
    // A default message has normal priority.
    QCOMPARE(CMessage().priority, CMessage::PriorityNormal);
}

void TestMessageRecord::dirTypeNames_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("grammaticalCase");
    QTest::addColumn<bool>("plural");
    QTest::addColumn<int>("letterCase");
    QTest::addColumn<QString>("name");
    // Types run 0 incomplete, 1 input, 2 output, 3 draft, 4 transit; cases 0 to 5 run nominative
    // to prepositional; letterCase 0 is lower, 1 as written, 2 upper.
    QTest::newRow("transit, instrumental plural, lower") << 4 << 4 << true << 0 << QStringLiteral("транзитными");
    QTest::newRow("input, genitive singular, lower") << 1 << 1 << false << 0 << QStringLiteral("входящего");
    QTest::newRow("draft, nominative singular, as written") << 3 << 0 << false << 1 << QStringLiteral("Черновик");
    QTest::newRow("draft, prepositional plural, upper") << 3 << 5 << true << 2 << QStringLiteral("ЧЕРНОВИКАХ");
    QTest::newRow("incomplete, dative singular") << 0 << 2 << false << 1 << QStringLiteral("Принимаемому");
    QTest::newRow("output, accusative plural") << 2 << 3 << true << 1 << QStringLiteral("Исходящие");
    // An unknown type, case 6 or case -1 each give the unknown-type text with the type number,
    // still in the letter case asked for.
    QTest::newRow("unknown type, upper") << 7 << 0 << false << 2 << QStringLiteral("НЕИЗВЕСТНЫЙ ТИП КАТАЛОГА '7'");
    QTest::newRow("unknown case, lower") << 1 << 6 << false << 0 << QStringLiteral("неизвестный тип каталога '1'");
    QTest::newRow("negative case, as written") << 2 << -1 << true << 1 << QStringLiteral("Неизвестный тип каталога '2'");
}

void TestMessageRecord::dirTypeNames()
{
    QFETCH(int, type);
    QFETCH(int, grammaticalCase);
    QFETCH(bool, plural);
    QFETCH(int, letterCase);
    QFETCH(QString, name);
    QCOMPARE(messageDirTypeName(MessageDirType(type), grammaticalCase, plural, letterCase), name);
}

void TestMessageRecord::attachNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("safe");

    QTest::newRow("plain") << QStringLiteral("report.txt") << true;
    QTest::newRow("cyrillic with spaces") << QStringLiteral("карта района.png") << true;
    // A valid surrogate pair is taken, unlike the lone or misordered surrogates below.
    QTest::newRow("surrogate pair") << QStringLiteral("s\U0001F600") << true;
    // The limit counts UTF-8 bytes: 255 ASCII letters pass, 256 fail, and 128 two-byte letters are
    // 256 bytes and fail too.
    QTest::newRow("255 bytes") << QString(255, QLatin1Char('a')) << true;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("dot") << QStringLiteral(".") << false;
    QTest::newRow("dot dot") << QStringLiteral("..") << false;
    QTest::newRow("sub-folder") << QStringLiteral("a/b") << false;
    QTest::newRow("backslash") << QStringLiteral("a\\b") << false;
    QTest::newRow("control character") << QStringLiteral("a\x01" "b") << false;
    // fromUtf16 with an explicit length keeps the NUL inside the name.
    QTest::newRow("NUL") << QString::fromUtf16(u"a\0b", 3) << false;
    QTest::newRow("lone high surrogate") << QString::fromUtf16(u"s\xd800", 2) << false;
    QTest::newRow("lone low surrogate") << QString::fromUtf16(u"s\xdc00", 2) << false;
    QTest::newRow("surrogates in the wrong order") << QString::fromUtf16(u"s\xdc00\xd800", 3) << false;
    QTest::newRow("256 bytes") << QString(256, QLatin1Char('a')) << false;
    QTest::newRow("128 two-byte letters") << QString(128, QChar(0x0436)) << false;
}

// A name that is no file name of its own would put two attachments into one file, or
// none anywhere: the loader refuses the whole record then.
void TestMessageRecord::attachNames()
{
    QFETCH(QString, name);
    QFETCH(bool, safe);
    QCOMPARE(CMessage::isSafeAttachName(name), safe);

    COrmixMessage message;
    message.attachments = { { name, QString(), QString(), 1, 1 } };
    // save() writes any name; only load refuses a record whose attachment name is not safe.
    QCOMPARE(message.save(messageDir()), QString());
    COrmixMessage loaded;
    QCOMPARE(loaded.load(messageDir()).isEmpty(), safe);
}

QTEST_GUILESS_MAIN(TestMessageRecord)
#include "tst_messagerecord.moc"
