// Guards "message.states" and the status model: exact bytes with two receivers, the
// status names, final statuses and what a view is shown.
#include "cmessagestatuses.h"
#include "cmessagestatusmodel.h"
#include "crecordbytes.h"
#include "ctestinstallation.h"
#include "globalpaths.h"
#include "messagestore.h"

#include <QAbstractItemModelTester>
#include <QDataStream>
#include <QTest>

#include <memory>

namespace {

// UTC instants used in hand-built bytes. T1 and T3 carry milliseconds, so if loading or saving
// dropped sub-second parts, the exact-byte and instant comparisons below would fail.
const QDateTime T1(QDate(2024, 1, 15), QTime(8, 0, 1, 500), Qt::UTC);
const QDateTime T2(QDate(2024, 1, 15), QTime(9, 30), Qt::UTC);
const QDateTime T3(QDate(2024, 2, 1), QTime(0, 0, 0, 1), Qt::UTC);

// Opening of the record: a leading 4 written as i32, the message id "m-42", and the receiver count
// 2. An empty CMessageStatuses writes the same leading 4 and a count of 0 (see
// emptyIdStillWrites).
QByteArray header()
{
    return CRecordBytes().i32(4).str(QStringLiteral("m-42")).i32(2).data();
}

// One receiver block: its name, its row count, then for each row the UTC instant, the status
// number and the comment. The values match what savesExactBytesInAnyReceiverOrder adds to receiver
// "узел1", so the saved record must contain exactly these bytes.
QByteArray firstReceiver()
{
    return CRecordBytes()
        .str(QStringLiteral("узел1"))
        .i32(2)
        .dateTime(T1).i32(1).str(QStringLiteral(""))
        .dateTime(T2).i32(2).str(QStringLiteral("Центр"))
        .data();
}

// Second receiver block. Its last row has status 9 with a marked-up comment, which
// loadsHandBuiltRecord expects to come back equal to AutoDeleteComment and inserted unescaped into
// the row text.
QByteArray secondReceiver()
{
    return CRecordBytes()
        .str(QStringLiteral("пунктб"))
        .i32(2)
        .dateTime(T1).i32(1).str(QString())
        .dateTime(T3).i32(9).str(QStringLiteral("<i>автоудаление</i>"))
        .data();
}

// Reads the record back and uncompresses it. A missing file or undecodable data yields an empty
// array, which none of the expected byte strings equals, so the comparison fails.
QByteArray savedBytes(const QDir& dir)
{
    QFile file(dir.filePath(QStringLiteral("message.states")));
    return file.open(QIODevice::ReadOnly) ? qUncompress(file.readAll()) : QByteArray();
}

} // namespace

// Each slot starts from a fresh installation made by init. The model slots use CMessageStatusModel
// on its own; the record slots go through message.states in the folder given by messageDir.
class TestMessageStatuses : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void statusNames_data();
    void statusNames();
    void finalStatus_data();
    void finalStatus();
    void rowTextAndToolTip_data();
    void rowTextAndToolTip();
    void timeColumn();
    void viewContract();
    void negativeRowCountReadsNothing();

    void loadsHandBuiltRecord();
    void savesExactBytesInAnyReceiverOrder();
    void roundTripKeepsInstantsAndRowOrder();
    void emptyIdStillWrites();
    void insertModelReplaces();

private:
    // Folder "00000003" under Global::outputMessagesDir(1). init creates it so that save and
    // writeRecordFile have a place to write.
    QDir messageDir() const { return QDir(Global::outputMessagesDir(1).filePath(QStringLiteral("00000003"))); }

    // Replaced in each init, so the previous installation is destroyed before the next slot runs
    // and no files carry over.
    std::unique_ptr<CTestInstallation> m_installation;
};

void TestMessageStatuses::init()
{
    m_installation = std::make_unique<CTestInstallation>();
    QVERIFY(m_installation->isValid());
    // The folder must exist before any slot writes message.states into it.
    QVERIFY(QDir().mkpath(messageDir().path()));
}

void TestMessageStatuses::statusNames_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("name");
    // The index in this list is the status number; status 0 has a null name.
    const QStringList names = { QString(),
                                QStringLiteral("Создано"),
                                QStringLiteral("Отправлено узлу транзита"),
                                QStringLiteral("Доставлено"),
                                QStringLiteral("Получено"),
                                QStringLiteral("Просмотрено"),
                                QStringLiteral("Сохранено"),
                                QStringLiteral("Обработано"),
                                QStringLiteral("Удалено"),
                                QStringLiteral("Удалено отправителем"),
                                QStringLiteral("Удалено узлом транзита"),
                                QStringLiteral("Превышен крайний срок") };
    // Produces rows "status 0" to "status 11", each pairing a number with its expected name.
    for (int status = 0; status < names.size(); ++status)
        QTest::addRow("status %d", status) << status << names.at(status);
    // Numbers on both sides of the range, 12 and -1, must give a null name. The name lookup
    // therefore has to bound-check below as well as above.
    QTest::newRow("above range") << 12 << QString();
    QTest::newRow("negative") << -1 << QString();
}

void TestMessageStatuses::statusNames()
{
    QFETCH(int, status);
    QFETCH(QString, name);
    QCOMPARE(CMessageStatusModel::statusName(CMessageStatusModel::Status(status)), name);
}

void TestMessageStatuses::finalStatus_data()
{
    // From these rows, only status 7 and status 8 make containsFinalStatus true, in any position
    // in the list. An empty model is not final, and 1, 3, 9, 10 and 11 are not final either.
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<bool>("final");
    QTest::newRow("no rows") << QList<int>{} << false;
    QTest::newRow("created, delivered, deleted by sender") << QList<int>{ 1, 3, 9 } << false;
    QTest::newRow("deleted by transit, deadline") << QList<int>{ 10, 11 } << false;
    QTest::newRow("processed last") << QList<int>{ 1, 7 } << true;
    QTest::newRow("deleted in the middle") << QList<int>{ 1, 8, 5 } << true;
    QTest::newRow("processed first") << QList<int>{ 7, 1 } << true;
}

void TestMessageStatuses::finalStatus()
{
    QFETCH(QList<int>, statuses);
    QFETCH(bool, final);
    CMessageStatusModel model;
    // The current time is used because the tested results depend only on the status values.
    for (int status : statuses)
        model.addStatus(QDateTime::currentDateTime(), CMessageStatusModel::Status(status), QString());
    QCOMPARE(model.containsFinalStatus(), final);
    // For every status 0–11, contains must agree with membership in the list, including statuses
    // that were never added.
    for (int status = 0; status <= 11; ++status)
        QCOMPARE(model.contains(CMessageStatusModel::Status(status)), statuses.contains(status));
}

void TestMessageStatuses::rowTextAndToolTip_data()
{
    QTest::addColumn<QString>("comment");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QVariant>("toolTip");
    // A non-empty comment is appended in parentheses to the status name, and that text also
    // becomes the tool tip. A null or empty comment gives the bare name and an invalid QVariant as
    // the tool tip.
    QTest::newRow("with comment") << QStringLiteral("через узел") << QStringLiteral("Доставлено (через узел)")
                                  << QVariant(QStringLiteral("Доставлено (через узел)"));
    QTest::newRow("without comment") << QString() << QStringLiteral("Доставлено") << QVariant();
    QTest::newRow("empty comment") << QStringLiteral("") << QStringLiteral("Доставлено") << QVariant();
}

void TestMessageStatuses::rowTextAndToolTip()
{
    QFETCH(QString, comment);
    QFETCH(QString, text);
    QFETCH(QVariant, toolTip);
    CMessageStatusModel model;
    model.addStatus(QDateTime::currentDateTime(), CMessageStatusModel::Delivered, comment);
    // item(0)->text holds the composed text, and column 1's display role returns the same string.
    // The comment is kept exactly as passed in.
    QCOMPARE(model.item(0)->text, text);
    QCOMPARE(model.item(0)->comment, comment);
    QCOMPARE(model.data(model.index(0, 1)).toString(), text);
    QCOMPARE(model.data(model.index(0, 1), Qt::ToolTipRole), toolTip);
}

void TestMessageStatuses::timeColumn()
{
    CMessageStatusModel model;
    // A fixed time of day keeps the expected strings constant. A row from today shows only
    // "07:05"; a row from the day before shows its date in dd.MM.yyyy form followed by "07:05",
    // and its tool tip adds seconds: "07:05:09".
    const QDateTime today(QDate::currentDate(), QTime(7, 5, 9));
    const QDateTime yesterday = today.addDays(-1);
    model.addStatus(today, CMessageStatusModel::Created, QString());
    // Rows keep insertion order rather than being sorted by time, so the earlier "yesterday" row
    // sits at row 1.
    model.addStatus(yesterday, CMessageStatusModel::Received, QString());
    QCOMPARE(model.data(model.index(0, 0)).toString(), QStringLiteral("07:05"));
    QCOMPARE(model.data(model.index(1, 0)).toString(), yesterday.toString(QStringLiteral("dd.MM.yyyy")) + QStringLiteral(" 07:05"));
    QCOMPARE(model.data(model.index(1, 0), Qt::ToolTipRole).toString(),
             yesterday.toString(QStringLiteral("dd.MM.yyyy")) + QStringLiteral(" 07:05:09"));
    // timeUtc is the local time given to addStatus, converted to UTC.
    QCOMPARE(model.item(0)->timeUtc, today.toUTC());
    // The time column returns nothing for the edit role.
    QCOMPARE(model.data(model.index(0, 0), Qt::EditRole), QVariant());
}

void TestMessageStatuses::viewContract()
{
    CMessageStatusModel model;
    // From here on, the tester checks every signal and answer of the model, reporting breaches as
    // QtTest failures.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // Removing from an empty model must leave it consistent, or the tester attached above would
    // fail.
    model.removeLastStatus(); // nothing to remove
    model.addStatus(QDateTime::currentDateTime(), CMessageStatusModel::Created, QString());
    model.addStatus(QDateTime::currentDateTime(), CMessageStatusModel::Viewed, QStringLiteral("оператор"));
    QCOMPARE(model.rowCount(), 2);
    QCOMPARE(model.columnCount(), 2);
    QCOMPARE(model.rowCount(model.index(0, 0)), 0);
    QCOMPARE(model.columnCount(model.index(0, 0)), 0);
    QVERIFY(!model.index(2, 0).isValid());
    QVERIFY(!model.index(0, 2).isValid());
    QVERIFY(!model.parent(model.index(1, 1)).isValid());
    // An index carries a pointer to the item at its row.
    QCOMPARE(model.index(1, 0).internalPointer(), static_cast<const void*>(model.item(1)));
    QCOMPARE(model.headerData(0, Qt::Horizontal).toString(), QStringLiteral("Дата/Время"));
    QCOMPARE(model.headerData(1, Qt::Horizontal).toString(), QStringLiteral("Статус"));
    // Header text exists only for horizontal sections in the display role; vertical headers and
    // other roles give an invalid QVariant.
    QCOMPARE(model.headerData(0, Qt::Vertical), QVariant());
    QCOMPARE(model.headerData(1, Qt::Horizontal, Qt::ToolTipRole), QVariant());

    // Removes only the last-added row (Viewed), leaving the Created row in place.
    model.removeLastStatus();
    QCOMPARE(model.rowCount(), 1);
    QCOMPARE(model.item(0)->status, int(CMessageStatusModel::Created));

    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    model.save(out);
    QDataStream in(bytes);
    // Loading into the same model replaces its rows rather than appending to them: one row saved,
    // one row after load.
    model.load(in);
    QCOMPARE(model.rowCount(), 1);
}

void TestMessageStatuses::negativeRowCountReadsNothing()
{
    CMessageStatusModel model;
    model.addStatus(QDateTime::currentDateTime(), CMessageStatusModel::Created, QString());
    // A count of -1 followed by a complete row. load must clear the model, read no rows, and leave
    // the stream status Ok.
    QDataStream in(CRecordBytes().i32(-1).dateTime(T1).i32(1).str(QString()).data());
    model.load(in);
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(in.status(), QDataStream::Ok);
}

void TestMessageStatuses::loadsHandBuiltRecord()
{
    // Receivers are written second-first. After load, each is found by name, whatever its position
    // in the file.
    QVERIFY(writeRecordFile(messageDir().filePath(QStringLiteral("message.states")),
                            qCompress(header() + secondReceiver() + firstReceiver())));
    CMessageStatuses statuses;
    QCOMPARE(statuses.load(messageDir()), QString());
    QCOMPARE(statuses.messageId, QStringLiteral("m-42"));
    QCOMPARE(statuses.models().size(), 2);

    const CMessageStatusModel* first = statuses.model(QStringLiteral("узел1"));
    QVERIFY(first);
    QCOMPARE(first->rowCount(), 2);
    QCOMPARE(first->item(0)->timeUtc, T1);
    // time is the local-time form of timeUtc, with its time spec set to LocalTime.
    QCOMPARE(first->item(0)->time, T1.toLocalTime());
    QCOMPARE(first->item(0)->time.timeSpec(), Qt::LocalTime);
    QCOMPARE(first->item(0)->text, QStringLiteral("Создано"));
    QCOMPARE(first->item(1)->status, int(CMessageStatusModel::SentToTransit));
    // The comment "Центр" is appended in parentheses to the status name.
    QCOMPARE(first->item(1)->text, QStringLiteral("Отправлено узлу транзита (Центр)"));

    const CMessageStatusModel* second = statuses.model(QStringLiteral("пунктб"));
    QVERIFY(second);
    QCOMPARE(second->item(1)->timeUtc, T3);
    QCOMPARE(second->item(1)->comment, AutoDeleteComment);
    // Markup in the comment is copied into the text unchanged.
    QCOMPARE(second->item(1)->text, QStringLiteral("Удалено отправителем (<i>автоудаление</i>)"));
    // No receiver in this record has a null name, so the lookup returns null.
    QVERIFY(!statuses.model(QString()));
}

void TestMessageStatuses::savesExactBytesInAnyReceiverOrder()
{
    CMessageStatuses statuses;
    statuses.messageId = QStringLiteral("m-42");
    // Receivers are inserted in the opposite order to header() + firstReceiver(). The check below
    // accepts either concatenation, so it does not depend on the order in which receivers are
    // stored.
    CMessageStatusModel* second = statuses.insertModel(QStringLiteral("пунктб"));
    // This receiver gets local times while "узел1" gets UTC times; both must save as the same UTC
    // instants as the hand-built bytes.
    second->addStatus(T1.toLocalTime(), CMessageStatusModel::Created, QString());
    second->addStatus(T3.toLocalTime(), CMessageStatusModel::DeletedBySender, AutoDeleteComment);
    CMessageStatusModel* first = statuses.insertModel(QStringLiteral("узел1"));
    first->addStatus(T1, CMessageStatusModel::Created, QStringLiteral(""));
    first->addStatus(T2, CMessageStatusModel::SentToTransit, QStringLiteral("Центр"));
    QCOMPARE(statuses.save(messageDir()), QString());

    const QByteArray saved = savedBytes(messageDir());
    const QByteArray oneOrder = header() + firstReceiver() + secondReceiver();
    const QByteArray otherOrder = header() + secondReceiver() + firstReceiver();
    // On mismatch, the saved bytes are printed in hex.
    QVERIFY2(saved == oneOrder || saved == otherOrder, saved.toHex().constData());
}

void TestMessageStatuses::roundTripKeepsInstantsAndRowOrder()
{
    CMessageStatuses saved;
    saved.messageId = QStringLiteral("id");
    const QDateTime now = QDateTime::currentDateTime();
    // A receiver with a null name is allowed and can be looked up again after loading.
    CMessageStatusModel* own = saved.insertModel(QString());
    own->addStatus(now, CMessageStatusModel::Received, QString());
    // The second row is earlier in time but must still be row 1 after the round trip, so neither
    // save nor load reorders rows.
    own->addStatus(now.addSecs(-60), CMessageStatusModel::Created, QString());
    // A receiver with no rows is still saved and loaded, so the models size is 2 with 0 rows for
    // this one.
    saved.insertModel(QStringLiteral("пусто"));
    QCOMPARE(saved.save(messageDir()), QString());

    CMessageStatuses loaded;
    QCOMPARE(loaded.load(messageDir()), QString());
    QCOMPARE(loaded.models().size(), 2);
    const CMessageStatusModel* model = loaded.model(QString());
    QVERIFY(model);
    QCOMPARE(model->rowCount(), 2);
    // The local time returned by the round trip compares equal to the original, milliseconds
    // included.
    QCOMPARE(model->item(0)->time, now);
    QCOMPARE(model->item(0)->status, int(CMessageStatusModel::Received));
    QCOMPARE(model->item(1)->time, now.addSecs(-60));
    QCOMPARE(loaded.model(QStringLiteral("пусто"))->rowCount(), 0);
}

void TestMessageStatuses::emptyIdStillWrites()
{
    CMessageStatuses statuses;
    // QTest fails this slot if the warning is not emitted. The save must warn about the missing id
    // yet still succeed.
    QTest::ignoreMessage(QtWarningMsg, "CMessageStatusModel: Warning! Saving model without messageId.");
    QCOMPARE(statuses.save(messageDir()), QString());
    // Expected bytes: the leading 4, a null id, and zero receivers.
    QCOMPARE(savedBytes(messageDir()), CRecordBytes().i32(4).str(QString()).i32(0).data());
}

void TestMessageStatuses::insertModelReplaces()
{
    CMessageStatuses statuses;
    statuses.insertModel(QStringLiteral("а"))->addStatus(T1, CMessageStatusModel::Created, QString());
    // Inserting an existing name returns a new, empty model that replaces the old one; the count
    // of models stays 1.
    CMessageStatusModel* fresh = statuses.insertModel(QStringLiteral("а"));
    QCOMPARE(statuses.model(QStringLiteral("а")), fresh);
    QCOMPARE(fresh->rowCount(), 0);
    QCOMPARE(statuses.models().size(), 1);
    statuses.messageId = QStringLiteral("x");
    // internalClear drops every model but keeps messageId.
    statuses.internalClear();
    QVERIFY(statuses.isEmpty());
    QCOMPARE(statuses.messageId, QStringLiteral("x"));
}

QTEST_GUILESS_MAIN(TestMessageStatuses)
#include "tst_messagestatuses.moc"
