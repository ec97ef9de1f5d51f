// Guards the byte form of tasks, which also arrives from peers: hand-built bytes of
// every kind decode and are written back to the byte, version 2 reads without a hop
// counter, every bad form gives its exact text without a crash, the hop counter never
// wraps, task files are never written over unless asked, and a task's name never
// stands on a part of it.
#include "crecordbytes.h"
#include "ctask.h"
#include "ctaskmessagestatus.h"
#include "ctasknewinputmessage.h"
#include "ctaskoutputmessageautodeleted.h"
#include "ctaskoutputmessagedeleted.h"
#include "ctaskwarning.h"
#include "ctestinstallation.h"
#include "globalfiles.h"
#include "globalpaths.h"

#include <QTest>
#include <QTimeZone>

#include <memory>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

// Built from a date and a time alone, so it is local time. The 789 ms part makes the field
// comparison and the byte-for-byte write-back show that milliseconds survive decoding.
const QDateTime Stamp(QDate(2024, 3, 9), QTime(14, 5, 6, 789));
// The one message id put into every payload below; tests only compare it as text.
const QString Id = QStringLiteral("0451230908240309");

// The kind's fields in payload order.
QVariantList fields(const CTask& task)
{
    // Lists a task's fields in the order its payload carries them, so one QVariantList comparison
    // checks a whole task. Each static_cast relies on type() naming the concrete class. A type
    // outside the five cases falls through to an empty list, which matches no row's expected list.
    switch (task.type()) {
    case CTask::MessageStatus: {
        const auto& t = static_cast<const CTaskMessageStatus&>(task);
        return { t.messageId, t.secrecy, t.receiver, t.taskReceiver, t.dateTime, t.status, t.details };
    }
    case CTask::OutputMessageDeleted: {
        const auto& t = static_cast<const CTaskOutputMessageDeleted&>(task);
        return { t.messageId, t.receivers };
    }
    case CTask::OutputMessageAutoDeleted: {
        const auto& t = static_cast<const CTaskOutputMessageAutoDeleted&>(task);
        return { t.messageId, t.secrecy };
    }
    case CTask::Warning: {
        const auto& t = static_cast<const CTaskWarning&>(task);
        return { t.title, t.text };
    }
    case CTask::NewInputMessage: {
        const auto& t = static_cast<const CTaskNewInputMessage&>(task);
        return { t.secrecy, t.messageId, t.folder };
    }
    }
    return {};
}

// Payload version, id, secrecy, two texts, time, a status number and details. Version and secrecy
// are parameters so badForms can build a wrong payload version (3) or a secrecy out of range (4,
// -1) from otherwise sound bytes.
QByteArray statusPayload(qint32 version = 4, qint32 secrecy = 2)
{
    return CRecordBytes().i32(version).str(Id).i32(secrecy).str(QStringLiteral("пунктб")).str(QStringLiteral("центр"))
        .dateTime(Stamp).i32(3).str(QStringLiteral("через узел1")).data();
}

// A status payload whose time is Stamp's date and clock with the given time kind byte
// and what that kind brings along (an offset, a zone).
QByteArray statusPayloadTimed(qint8 kind, const QByteArray& kindFields)
{
    // Writes the time field by hand instead of through dateTime(): the Julian day as i64,
    // milliseconds since midnight as u32 (14:05:06.789 gives 50706789), then the kind byte and its
    // trailing fields. A test can therefore set any kind, including ones the decoder has to
    // reject.
    return CRecordBytes().i32(4).str(Id).i32(2).str(QStringLiteral("пунктб")).str(QStringLiteral("центр"))
        .i64(Stamp.date().toJulianDay()).u32(quint32(Stamp.time().msecsSinceStartOfDay())).i8(kind).bytes(kindFields)
        .i32(3).str(QStringLiteral("через узел1")).data();
}

// The count is written apart from the two names that follow, so any count above 2 claims receivers
// the bytes lack. badForms uses 3, 2^31-1 and 2^32-1 and expects the damage text for each.
QByteArray deletedPayload(qint32 version = 2, quint32 count = 2)
{
    return CRecordBytes().i32(version).str(Id).u32(count).str(QStringLiteral("пунктб")).str(QStringLiteral("узел1")).data();
}

// The default secrecy 3 differs from a new task's -1, so decoding it shows the field was really
// read.
QByteArray autoDeletedPayload(qint32 version = 2, qint32 secrecy = 3)
{
    return CRecordBytes().i32(version).str(Id).i32(secrecy).data();
}

QByteArray warningPayload(qint32 version = 1)
{
    return CRecordBytes().i32(version).str(QStringLiteral("Ошибка автоматического удаления"))
        .str(QStringLiteral("Не удалось удалить каталог")).data();
}

// This kind carries secrecy before the id, unlike the status and automatic deletion payloads, and
// fields() lists it in the same order.
QByteArray newInputPayload(qint32 version = 2, qint32 secrecy = 1)
{
    return CRecordBytes().i32(version).i32(secrecy).str(Id).str(QStringLiteral("/data/1/messages/input/00000012")).data();
}

// The current outer form, uncompressed: form version 3, task type, a one-byte hop counter, then
// the kind's payload. Callers wrap it in qCompress, since fromByteArray takes compressed bytes.
QByteArray form3(qint32 type, qint8 hops, const QByteArray& payload)
{
    return CRecordBytes().i32(3).i32(type).i8(hops).bytes(payload).data();
}

// The older outer form has no hop byte; it decodes with hops 0 and is written back as form3.
QByteArray form2(qint32 type, const QByteArray& payload)
{
    return CRecordBytes().i32(2).i32(type).bytes(payload).data();
}

// One row per kind: hand-built payload with non-default values, what it decodes to,
// and the defaults of a new task of the kind.
void addKindRows()
{
    // These rows feed four tests, so each of them runs once per task kind. "decoded" is what the
    // hand-built payload must yield, and "defaults" is what taskFactory gives.
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QVariantList>("decoded");
    QTest::addColumn<QVariantList>("defaults");

    // Text fields of a new task are expected to be null QStrings.
    const QVariant noText = QString();
    // Types 1 to 5 are the kinds taskFactory makes. The 2 and 3 among the texts are the secrecy
    // and status from statusPayload's defaults.
    QTest::newRow("message status") << 1 << statusPayload()
        << QVariantList{ Id, 2, QStringLiteral("пунктб"), QStringLiteral("центр"), Stamp, 3, QStringLiteral("через узел1") }
        << QVariantList{ noText, 0, noText, noText, QDateTime(), 0, noText };
    QTest::newRow("output message deleted") << 2 << deletedPayload()
        << QVariantList{ Id, QStringList{ QStringLiteral("пунктб"), QStringLiteral("узел1") } }
        << QVariantList{ noText, QStringList() };
    // Secrecy decodes as 3 but starts at -1 in a new task; unloadableTaskIsNotSaved relies on that
    // -1 being refused.
    QTest::newRow("output message deleted automatically") << 3 << autoDeletedPayload()
        << QVariantList{ Id, 3 } << QVariantList{ noText, -1 };
    QTest::newRow("warning") << 4 << warningPayload()
        << QVariantList{ QStringLiteral("Ошибка автоматического удаления"), QStringLiteral("Не удалось удалить каталог") }
        << QVariantList{ noText, noText };
    QTest::newRow("new input message") << 5 << newInputPayload()
        << QVariantList{ 1, Id, QStringLiteral("/data/1/messages/input/00000012") } << QVariantList{ -1, noText, noText };
}

// Gives empty bytes when the file cannot be opened, so a missing file fails the comparison against
// non-empty expected bytes.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// QTest runs init() before every test function, so each function works in a new CTestInstallation.
class TestTasks : public QObject
{
    Q_OBJECT

private slots:
    void init();

    // Four of these _data slots share addKindRows, one row per task kind.
    void factoryDefaults_data() { addKindRows(); }
    void factoryDefaults();
    void unknownTypesMakeNothing();
    void goldenBytesDecodeAndWriteBack_data() { addKindRows(); }
    void goldenBytesDecodeAndWriteBack();
    void version2ReadsWithoutHopsAndWritesVersion3_data() { addKindRows(); }
    void version2ReadsWithoutHopsAndWritesVersion3();
    void everyTruncationIsDamaged_data() { addKindRows(); }
    void everyTruncationIsDamaged();

    void badForms_data();
    void badForms();
    void timesWithOffsetOrZone_data();
    void timesWithOffsetOrZone();

    void nextHop_data();
    void nextHop();

    void saveAndLoadFile();
    void saveWithoutOverwriteLeavesFileUntouched();
    void saveFailures_data();
    void saveFailures();
    void taskAppearsWhole_data();
    void taskAppearsWhole();
    void unloadableTaskIsNotSaved_data();
    void unloadableTaskIsNotSaved();
    void fileFailures_data();
    void fileFailures();

private:
    // Replaced in init(); saveAndLoadFile expects the task folder to be absent, which depends on
    // this reset.
    std::unique_ptr<CTestInstallation> m_installation;
};

void TestTasks::init()
{
    m_installation = std::make_unique<CTestInstallation>();
    // A failed QVERIFY in init() fails the test function before its body runs.
    QVERIFY(m_installation->isValid());
}

void TestTasks::factoryDefaults()
{
    QFETCH(int, type);
    QFETCH(QVariantList, defaults);
    const std::unique_ptr<CTask> task = CTask::taskFactory(type);
    QVERIFY(task);
    QCOMPARE(task->type(), type);
    // The hop counter starts at 0 for each kind.
    QCOMPARE(int(task->hops), 0);
    QCOMPARE(fields(*task), defaults);
}

void TestTasks::unknownTypesMakeNothing()
{
    // 0 and 6 sit just outside the valid 1 to 5, while -1 and 255 try a negative and a large
    // number.
    for (int type : { 0, 6, -1, 255 })
        QVERIFY2(!CTask::taskFactory(type), qPrintable(QString::number(type)));
}

void TestTasks::goldenBytesDecodeAndWriteBack()
{
    QFETCH(int, type);
    QFETCH(QByteArray, payload);
    QFETCH(QVariantList, decoded);

    // Hops 7 makes the hop byte non-default. The error is preset to "stale" so the empty check
    // proves a successful decode clears it.
    const QByteArray golden = form3(type, 7, payload);
    QString error = QStringLiteral("stale");
    const std::unique_ptr<CTask> task = CTask::fromByteArray(qCompress(golden), &error);
    QVERIFY2(task, qPrintable(error));
    QCOMPARE(error, QString());
    QCOMPARE(task->type(), type);
    QCOMPARE(int(task->hops), 7);
    QCOMPARE(fields(*task), decoded);
    // Compared after qUncompress so only the content has to match, not the compressor's exact
    // output.
    QCOMPARE(qUncompress(task->toByteArray()), golden);
    QVERIFY(CTask::fromByteArray(qCompress(golden), nullptr)); // the reason is optional
}

void TestTasks::version2ReadsWithoutHopsAndWritesVersion3()
{
    QFETCH(int, type);
    QFETCH(QByteArray, payload);
    QFETCH(QVariantList, decoded);

    QString error;
    // Form 2 of the same payload must decode to the same fields as form 3.
    const std::unique_ptr<CTask> task = CTask::fromByteArray(qCompress(form2(type, payload)), &error);
    QVERIFY2(task, qPrintable(error));
    QCOMPARE(int(task->hops), 0);
    QCOMPARE(fields(*task), decoded);
    // Writing back uses form 3, with the hop byte 0 inserted after the type.
    QCOMPARE(qUncompress(task->toByteArray()), form3(type, 0, payload));
}

// A task from a peer may stop anywhere: every cut gives the damage text, never a task.
void TestTasks::everyTruncationIsDamaged()
{
    QFETCH(int, type);
    QFETCH(QByteArray, payload);

    // Cuts at each length from 1 to one byte short of whole, and each cut is recompressed, so the
    // decoder gets a sound compressed block holding a short record. Lengths 1 to 3 end inside the
    // form version, 5 to 7 inside the type, and 8 just before the hop byte. The empty cut is the
    // "compressed nothing" row of badForms.
    const QByteArray whole = form3(type, 7, payload);
    for (int size = 1; size < whole.size(); ++size) {
        QString error;
        const std::unique_ptr<CTask> task = CTask::fromByteArray(qCompress(whole.left(size)), &error);
        QVERIFY2(!task, qPrintable(QString::number(size)));
        QCOMPARE(error, QStringLiteral("Данные задачи повреждены"));
    }
}

void TestTasks::badForms_data()
{
    QTest::addColumn<QByteArray>("bytes"); // as received, already compressed where meant
    QTest::addColumn<QString>("expected");

    const QString undecodable = QStringLiteral("Не удалось расшифровать задачу");
    const QString damaged = QStringLiteral("Данные задачи повреждены");
    const QString payloadVersion = QStringLiteral("Версия данных %1 не совпадает с ожидаемой %2 для задачи %3");
    const QString badSecrecy = QStringLiteral("Недопустимый уровень секретности %1 в задаче");
    // A title length of 0x7FFFFFFE bytes, about 2 GB, followed by a real short string, so the
    // claimed length far exceeds the bytes present.
    const QByteArray hugeString = CRecordBytes().u32(0x7FFFFFFE).str(QStringLiteral("x")).data();
    // A length of 3 with all 3 bytes present, so only the odd size of the text can make it bad;
    // str("t") then supplies a sound second text.
    const QByteArray oddString = CRecordBytes().u32(3).bytes("abc").data();

    // Empty input gives the undecodable text, not the damage text.
    QTest::newRow("empty") << QByteArray() << undecodable;
    // Four bytes that read as an expanded size of 32 in qCompress's big-endian header, followed by
    // bytes that are not zlib data.
    QTest::newRow("not compressed") << QByteArray("\x00\x00\x00\x20not a compressed block", 25) << undecodable;
    // A valid compressed block of zero bytes is also undecodable rather than damaged.
    QTest::newRow("compressed nothing") << qCompress(QByteArray()) << undecodable;
    // The real header is dropped with mid(4), and a claim of 0x7FFFFFFF expanded bytes is put in
    // its place.
    QTest::newRow("forged expanded size") << CRecordBytes().u32(0x7FFFFFFF).bytes(qCompress("abc").mid(4)).data()
                                          << undecodable;
    // A form version above 3 is refused by version alone, even with a well-formed type, hop byte
    // and payload behind it.
    QTest::newRow("form version 4") << qCompress(CRecordBytes().i32(4).i32(4).i8(0).bytes(warningPayload()).data())
        << QStringLiteral("Версия задачи 4 отличается от ожидаемой 3");
    // Replacing byte 3, the low byte of the big-endian form version, turns form 2 into form 1.
    QTest::newRow("form version 1") << qCompress(form2(4, warningPayload()).replace(3, 1, "\x01"))
        << QStringLiteral("Версия задачи 1 отличается от ожидаемой 3");
    // Types 0 and 6 have whole warning payloads behind them, so only the type is at fault.
    QTest::newRow("type 0") << qCompress(form3(0, 0, warningPayload())) << QStringLiteral("Неизвестный тип задачи 0");
    QTest::newRow("type 6") << qCompress(form3(6, 0, warningPayload())) << QStringLiteral("Неизвестный тип задачи 6");
    QTest::newRow("type 6 in version 2") << qCompress(form2(6, warningPayload()))
        << QStringLiteral("Неизвестный тип задачи 6");
    // Type -1 with no payload at all gives the type text, not the damage text, so the type is
    // judged before the payload is read.
    QTest::newRow("type -1") << qCompress(form3(-1, 0, QByteArray())) << QStringLiteral("Неизвестный тип задачи -1");

    // Each kind expects its own payload version (status 4, deletion 2, automatic deletion 2,
    // warning 1, new input 2) and names itself in the text. The last row shows the same check in
    // form 2.
    QTest::newRow("status payload 3") << qCompress(form3(1, 0, statusPayload(3)))
        << payloadVersion.arg(3).arg(4).arg(QStringLiteral("изменения статуса сообщения"));
    QTest::newRow("deletion payload 1") << qCompress(form3(2, 0, deletedPayload(1)))
        << payloadVersion.arg(1).arg(2).arg(QStringLiteral("удаления исходящего сообщения"));
    QTest::newRow("automatic deletion payload 1") << qCompress(form3(3, 0, autoDeletedPayload(1)))
        << payloadVersion.arg(1).arg(2).arg(QStringLiteral("уведомления об автоматическом удалении исходящего сообщения"));
    QTest::newRow("warning payload 2") << qCompress(form3(4, 0, warningPayload(2)))
        << payloadVersion.arg(2).arg(1).arg(QStringLiteral("уведомления об ошибке"));
    QTest::newRow("new input payload 3 in version 2") << qCompress(form2(5, newInputPayload(3)))
        << payloadVersion.arg(3).arg(2).arg(QStringLiteral("уведомления о новом входящем сообщении"));

    // A receiver count larger than the names present must end in the damage text, from one too
    // many up to the largest unsigned 32-bit count.
    QTest::newRow("receiver count 2^31-1") << qCompress(form3(2, 0, deletedPayload(2, 0x7FFFFFFF))) << damaged;
    QTest::newRow("receiver count 2^32-1") << qCompress(form3(2, 0, deletedPayload(2, 0xFFFFFFFF))) << damaged;
    QTest::newRow("receiver count one too many") << qCompress(form3(2, 0, deletedPayload(2, 3))) << damaged;
    QTest::newRow("text of 2 GB") << qCompress(form3(4, 0, CRecordBytes().i32(1).bytes(hugeString).data())) << damaged;
    QTest::newRow("text of odd size") << qCompress(form3(4, 0, CRecordBytes().i32(1).bytes(oddString).str("t").data()))
        << damaged;

    // Secrecy 4 and -1 are refused with the value in the text, while 1, 2 and 3 decode in the kind
    // rows.
    QTest::newRow("status secrecy 4") << qCompress(form3(1, 0, statusPayload(4, 4))) << badSecrecy.arg(4);
    QTest::newRow("status secrecy -1") << qCompress(form3(1, 0, statusPayload(4, -1))) << badSecrecy.arg(-1);
    QTest::newRow("automatic deletion secrecy -1") << qCompress(form3(3, 0, autoDeletedPayload(2, -1)))
        << badSecrecy.arg(-1);
    QTest::newRow("new input secrecy 4") << qCompress(form3(5, 0, newInputPayload(2, 4))) << badSecrecy.arg(4);
    // Chopping the last byte from a payload whose secrecy is also bad gives the damage text.
    // Secrecy is therefore judged only after the whole payload has been read.
    QTest::newRow("status secrecy 4 cut short") << qCompress(form3(1, 0, statusPayload(4, 4)).chopped(1)) << damaged;

    // Qt takes any time kind and zone: such a time crashes when written again, and a
    // zone name is a file that Qt opens.
    QTest::newRow("status time of kind 7") << qCompress(form3(1, 0, statusPayloadTimed(7, QByteArray()))) << damaged;
    QTest::newRow("status time of kind -1") << qCompress(form3(1, 0, statusPayloadTimed(-1, QByteArray()))) << damaged;
    QTest::newRow("status time in a zone named by a path")
        << qCompress(form3(1, 0, statusPayloadTimed(3, CRecordBytes().str(QStringLiteral("../../../../dev/null")).data())))
        << damaged;
    // A zone name in the usual two-part shape that names no known zone.
    QTest::newRow("status time in an unknown zone")
        << qCompress(form3(1, 0, statusPayloadTimed(3, CRecordBytes().str(QStringLiteral("Нигде/Никогда")).data())))
        << damaged;
}

// Times with an offset or in a known zone are real times: they decode and go out again
// byte for byte.
void TestTasks::timesWithOffsetOrZone_data()
{
    // Kind 2 carries the offset in seconds (10800, three hours east of UTC). Kind 3 carries a
    // zone, either by its id or, after "OffsetFromUtc", as a full record: id, offset -7200 (two
    // hours west), name, abbreviation, an i32 0 where the expected QTimeZone takes
    // QLocale::AnyCountry, and a comment.
    QTest::addColumn<qint8>("kind");
    QTest::addColumn<QByteArray>("kindFields");
    QTest::addColumn<QDateTime>("time");

    const QTimeZone moscow("Europe/Moscow");
    QTest::newRow("offset") << qint8(2) << CRecordBytes().i32(10800).data()
                            << QDateTime(Stamp.date(), Stamp.time(), Qt::OffsetFromUTC, 10800);
    QTest::newRow("known zone") << qint8(3) << CRecordBytes().str(QStringLiteral("Europe/Moscow")).data()
                                << QDateTime(Stamp.date(), Stamp.time(), moscow);
    QTest::newRow("zone of a fixed offset")
        << qint8(3)
        << CRecordBytes().str(QStringLiteral("OffsetFromUtc")).str(QStringLiteral("Узел/Время")).i32(-7200)
               .str(QStringLiteral("имя")).str(QStringLiteral("УВ")).i32(0).str(QStringLiteral("пояснение")).data()
        << QDateTime(Stamp.date(), Stamp.time(),
                     QTimeZone("Узел/Время", -7200, QStringLiteral("имя"), QStringLiteral("УВ"), QLocale::AnyCountry,
                               QStringLiteral("пояснение")));
}

void TestTasks::timesWithOffsetOrZone()
{
    QFETCH(qint8, kind);
    QFETCH(QByteArray, kindFields);
    QFETCH(QDateTime, time);

    const QByteArray golden = form3(1, 0, statusPayloadTimed(kind, kindFields));
    QString error;
    const std::unique_ptr<CTask> task = CTask::fromByteArray(qCompress(golden), &error);
    QVERIFY2(task, qPrintable(error));
    // The cast holds because the golden bytes carry type 1, message status.
    const QDateTime read = static_cast<const CTaskMessageStatus&>(*task).dateTime;
    QCOMPARE(read, time);
    // QDateTime equality compares instants only, so the offset is checked too; a time read in the
    // wrong zone but at the same instant would otherwise pass.
    QCOMPARE(read.offsetFromUtc(), time.offsetFromUtc());
    // The kind byte and its fields go out unchanged.
    QCOMPARE(qUncompress(task->toByteArray()), golden);
}

void TestTasks::badForms()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    QString error;
    // Bytes go in as given, since each row already holds the received form.
    const std::unique_ptr<CTask> task = CTask::fromByteArray(bytes, &error);
    QVERIFY(!task);
    QCOMPARE(error, expected);
    // The nullptr call checks that the refusal does not depend on having somewhere to put the
    // text.
    QVERIFY(!CTask::fromByteArray(bytes, nullptr));
}

void TestTasks::nextHop_data()
{
    // The rows expect nextHop to raise hops by one and return true while the new count stays
    // within both maxHops and 255. Otherwise it returns false and leaves hops as they were: 19
    // with limit 20 becomes 20, while 20 stays 20.
    QTest::addColumn<int>("hops");
    QTest::addColumn<int>("maxHops");
    QTest::addColumn<bool>("passes");
    QTest::addColumn<int>("after");

    QTest::newRow("new task") << 0 << 20 << true << 1;
    QTest::newRow("reaches the limit") << 19 << 20 << true << 20;
    QTest::newRow("would pass the limit") << 20 << 20 << false << 20;
    QTest::newRow("already beyond the limit") << 30 << 20 << false << 30;
    QTest::newRow("reaches 255") << 254 << 255 << true << 255;
    QTest::newRow("would wrap at 255") << 255 << 255 << false << 255;
    // A limit of 1000 cannot lift the count past 255, the largest value of the byte.
    QTest::newRow("limit beyond the field") << 255 << 1000 << false << 255;
    // 200 would be negative as a signed byte; the unsigned count moves it to 201.
    QTest::newRow("above 127 counts unsigned") << 200 << 255 << true << 201;
}

void TestTasks::nextHop()
{
    QFETCH(int, hops);
    QFETCH(int, maxHops);
    QFETCH(bool, passes);
    QFETCH(int, after);

    CTaskWarning task;
    // hops is a quint8, so the int rows are narrowed here; all rows fit in 0 to 255.
    task.hops = quint8(hops);
    QCOMPARE(task.nextHop(maxHops), passes);
    QCOMPARE(int(task.hops), after);

    // The counter survives the byte form as the same unsigned value.
    QString error;
    // toByteArray's output goes straight back in, as it is already the compressed form
    // fromByteArray takes.
    const std::unique_ptr<CTask> read = CTask::fromByteArray(task.toByteArray(), &error);
    QVERIFY2(read, qPrintable(error));
    QCOMPARE(int(read->hops), after);
}

void TestTasks::saveAndLoadFile()
{
    // The folder is absent at first and the save below still succeeds, so save makes the missing
    // folder.
    const QDir dir = Global::tasksToInterfaceDir(0);
    QVERIFY(!dir.exists());
    CTaskWarning warning;
    warning.title = QStringLiteral("Заголовок");
    warning.text = QStringLiteral("Текст");
    warning.hops = 3;

    const QString path = dir.absoluteFilePath(Global::nextTaskFileName(dir));
    QCOMPARE(warning.save(path, false), QString());
    // Expected bytes are the warning form with hop byte 3, with the str() encodings of the default
    // title and text replaced by this task's pair.
    QCOMPARE(qUncompress(fileBytes(path)), form3(4, 3, warningPayload()).replace(
        CRecordBytes().str(QStringLiteral("Ошибка автоматического удаления")).str(QStringLiteral("Не удалось удалить каталог")).data(),
        CRecordBytes().str(QStringLiteral("Заголовок")).str(QStringLiteral("Текст")).data()));
    QCOMPARE(int(QFile::permissions(path) & 0x000F), 0); // nothing for others

    // Preset so the empty check proves load clears the text on success.
    QString error = QStringLiteral("stale");
    const std::unique_ptr<CTask> loaded = CTask::load(path, &error);
    QVERIFY2(loaded, qPrintable(error));
    QCOMPARE(error, QString());
    QCOMPARE(loaded->type(), int(CTask::Warning));
    QCOMPARE(int(loaded->hops), 3);
    // Compared against the saved task rather than a literal, so title and text must both survive.
    QCOMPARE(fields(*loaded), fields(warning));

    // A second task takes the next name, never the first one's.
    const QString second = dir.absoluteFilePath(Global::nextTaskFileName(dir));
    QVERIFY(second != path);
    // Saving without overwrite under the second name succeeds, so that name was free even with the
    // first file present.
    QCOMPARE(warning.save(second, false), QString());
}

void TestTasks::saveWithoutOverwriteLeavesFileUntouched()
{
    const QString path = Global::tasksToTransportDir(0).absoluteFilePath(QStringLiteral("00000001.task"));
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    const QByteArray earlier = qCompress(form3(4, 1, warningPayload()));
    // The bytes are compressed first so the file matches what save writes; the name exists before
    // the save, holding a different task.
    QVERIFY(writeRecordFile(path, earlier));

    CTaskOutputMessageDeleted task;
    task.messageId = Id;
    task.receivers = QStringList{ QStringLiteral("узел1") };
    // Without overwrite the save is refused with the path in the text, and the earlier bytes stay
    // as they were.
    QCOMPARE(task.save(path, false), QStringLiteral("Файл задачи '%1' с таким именем уже существует").arg(path));
    QCOMPARE(fileBytes(path), earlier);

    // With overwrite the same call succeeds, and the file holds this task with hop byte 0, as for
    // a new task.
    QCOMPARE(task.save(path, true), QString());
    QCOMPARE(qUncompress(fileBytes(path)),
             form3(2, 0, CRecordBytes().i32(2).str(Id).list({ QStringLiteral("узел1") }).data()));
}

void TestTasks::saveFailures_data()
{
    QTest::addColumn<QString>("setup"); // what stands at or above the task's path
    QTest::addColumn<bool>("overwrite");
    QTest::addColumn<QString>("expected"); // %1 the path

    QTest::newRow("folder path is a file") << QStringLiteral("file above") << false
        << QStringLiteral("Не удалось открыть файл для записи %1");
    // The link points at "target" inside the installation, which does not exist.
    QTest::newRow("dangling link planted") << QStringLiteral("dangling link") << false
        << QStringLiteral("Не удалось открыть файл для записи %1");
    // Even with overwrite asked, a link to a device at the task's name makes the save fail with
    // the open text.
    QTest::newRow("link planted, overwrite") << QStringLiteral("link to a device") << true
        << QStringLiteral("Не удалось открыть файл для записи %1");
}

// A task that cannot be written leaves nothing behind: no half file, nothing created
// through a link planted at its name.
void TestTasks::saveFailures()
{
    QFETCH(QString, setup);
    QFETCH(bool, overwrite);
    QFETCH(QString, expected);

    const QDir tasks = Global::tasksToInterfaceDir(1);
    QVERIFY(QDir().mkpath(tasks.path()));
    QString path = tasks.absoluteFilePath(QStringLiteral("00000009.task"));
    const QString target = m_installation->path(QStringLiteral("target"));
    // A regular file named blocker stands where a folder of the path is needed.
    if (setup == QLatin1String("file above")) {
        QVERIFY(writeRecordFile(tasks.absoluteFilePath(QStringLiteral("blocker")), "x"));
        path = tasks.absoluteFilePath(QStringLiteral("blocker/00000009.task"));
    } else if (setup == QLatin1String("dangling link")) {
        // The link at the task's own name points at a path that does not exist; the final check
        // shows save did not create it.
        QVERIFY(QFile::link(target, path));
    } else {
        QVERIFY(QFile::link(QStringLiteral("/dev/full"), path));
    }

    CTaskWarning task;
    task.title = QStringLiteral("Заголовок");
    // Filled in after setup because the file-above case moves the path under blocker.
    expected.replace(QLatin1String("%1"), path);
    QCOMPARE(task.save(path, overwrite), expected);
    // Nothing was created at the link's target in any row.
    QVERIFY(!QFileInfo::exists(target));
}

void TestTasks::taskAppearsWhole_data()
{
    QTest::addColumn<bool>("overwrite");
    QTest::newRow("new task") << false;
    QTest::newRow("task written over") << true;
}

// A reader, or the daemon started again after a kill, takes every "*.task" it finds:
// once the name is there, nothing more is written under it.
void TestTasks::taskAppearsWhole()
{
    QFETCH(bool, overwrite);
    const QDir tasks = Global::tasksToInterfaceDir(0);
    QVERIFY(QDir().mkpath(tasks.path()));
    const QString path = tasks.absoluteFilePath(QStringLiteral("00000001.task"));
    CTaskWarning task;
    task.title = QStringLiteral("Заголовок");
    task.text = QString(200000, QLatin1Char('x'));
    // In the overwrite row, a first save of 200000 characters puts a file at the name before the
    // watch starts.
    if (overwrite)
        QCOMPARE(task.save(path, false), QString());

    // The watch starts after any earlier file exists, so only the save below is seen. It is
    // non-blocking, so the read returns what is queued instead of waiting.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watch >= 0);
    // IN_CREATE and IN_MOVED_TO catch the name appearing; IN_MODIFY and IN_ATTRIB catch writes or
    // attribute changes under it.
    QVERIFY(::inotify_add_watch(watch, QFile::encodeName(tasks.path()).constData(),
                                IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB) >= 0);
    task.text = QString(300000, QLatin1Char('y'));
    QCOMPARE(task.save(path, overwrite), QString());

    QStringList seen;
    // Aligned for inotify_event, whose records are read in place below.
    alignas(struct inotify_event) char buffer[16384];
    // If no event is queued, the read returns -1, the loop does not run, seen stays empty and the
    // comparison fails.
    const ssize_t size = ::read(watch, buffer, sizeof buffer);
    ::close(watch);
    // Each record is the fixed header followed by len bytes of name, so the offset steps by both;
    // only records naming the task file count.
    for (ssize_t at = 0; at < size;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        if (event->len > 0 && QFile::decodeName(event->name) == QFileInfo(path).fileName())
            seen << (event->mask & (IN_CREATE | IN_MOVED_TO) ? QStringLiteral("named") : QStringLiteral("written"));
        at += ssize_t(sizeof(struct inotify_event)) + event->len;
    }
    // Exactly one naming event and no write or attribute change under the name means the file had
    // its contents before it got this name.
    QCOMPARE(seen, QStringList { QStringLiteral("named") });
    QString error;
    const std::unique_ptr<CTask> loaded = CTask::load(path, &error);
    QVERIFY2(loaded, qPrintable(error));
    QCOMPARE(static_cast<const CTaskWarning&>(*loaded).text, task.text);
    // Hidden entries are listed too, so no dot-named leftover from the save may remain in the
    // folder.
    QCOMPARE(tasks.entryList(QDir::Files | QDir::Hidden), QStringList { QFileInfo(path).fileName() });
}

void TestTasks::unloadableTaskIsNotSaved_data()
{
    QTest::addColumn<int>("type");
    QTest::newRow("automatic deletion") << int(CTask::OutputMessageAutoDeleted);
    QTest::newRow("new input message") << int(CTask::NewInputMessage);
}

// Secrecy left at its default -1 is refused by the loader, so the save refuses it too.
void TestTasks::unloadableTaskIsNotSaved()
{
    QFETCH(int, type);
    // taskFactory leaves secrecy at -1.
    const std::unique_ptr<CTask> task = CTask::taskFactory(type);
    const QString path = Global::tasksToTransportDir(0).absoluteFilePath(QStringLiteral("00000001.task"));
    // Refused with the same text the loader gives, and no file is left.
    QCOMPARE(task->save(path, false), QStringLiteral("Недопустимый уровень секретности -1 в задаче"));
    QVERIFY(!QFileInfo::exists(path));
}

void TestTasks::fileFailures_data()
{
    QTest::addColumn<QString>("setup"); // what stands in the way
    QTest::addColumn<QString>("expected");
    // A missing file yields no task and an empty error text, unlike the other rows.
    QTest::newRow("missing file") << QString() << QString();
    QTest::newRow("folder in place of the file") << QStringLiteral("folder")
        << QStringLiteral("Не удалось открыть файл задачи для чтения. file to open is a directory");
    // A zero-byte file meets the same undecodable text as empty input in badForms.
    QTest::newRow("zero bytes") << QStringLiteral("empty") << QStringLiteral("Не удалось расшифровать задачу");
    QTest::newRow("unknown type") << QStringLiteral("type 6") << QStringLiteral("Неизвестный тип задачи 6");
}

void TestTasks::fileFailures()
{
    QFETCH(QString, setup);
    QFETCH(QString, expected);

    const QString path = Global::tasksToTransportDir(2).absoluteFilePath(QStringLiteral("00000004.task"));
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    if (setup == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(path));
    else if (setup == QLatin1String("empty"))
        QVERIFY(writeRecordFile(path, QByteArray()));
    else if (setup == QLatin1String("type 6"))
        QVERIFY(writeRecordFile(path, qCompress(form3(6, 0, warningPayload()))));

    // Preset so the missing-file row proves load sets an empty text rather than leaving the old
    // one.
    QString error = QStringLiteral("stale");
    QVERIFY(!CTask::load(path, &error));
    QCOMPARE(error, expected);
}

QTEST_GUILESS_MAIN(TestTasks)
#include "tst_tasks.moc"
