// Guards the journal rows: the exact status texts other processes read, one row per
// receiver and level, and rows that cannot be written being reported, never dropped.
#include "cjournalfixture.h"
#include "cjournalsmanager.h"
#include "globalformat.h"
#include "messagestore.h"

#include <QTest>

#include <memory>

namespace {

// One status call that statusTexts makes after the row is created. The list flag picks the
// overload: the list of message pointers, or the message id, level and receiver. The status is
// cast to CMessageStatusModel::Status, and the details are passed through unchanged.
struct StatusStep
{
    bool list; // the form for a list of messages, else the form for one receiver
    int status;
    QString details;
};

// Builds a step for the list-of-messages overload. With no details given, a null QString is
// passed, so those rows show the text with no details added.
StatusStep list(int status, const QString& details = QString())
{
    return { true, status, details };
}

// Builds a step for the one-receiver overload, which statusTexts sends to the receiver named
// пунктб. Details default to a null QString, as in list.
StatusStep one(int status, const QString& details = QString())
{
    return { false, status, details };
}

// Creation time of every message built in these tests. stamp(Created) equals First, so expected
// status texts can be written as plain literals.
const QDateTime Created(QDate(2024, 3, 1), QTime(10, 0, 0));

// Gives step i the time that is i seconds past the hour. So stepTime(1) stamps as the time in
// Step1 and stepTime(2) as the time in Step2. The step must stay within 0..59, or QTime is
// invalid.
QDateTime stepTime(int step)
{
    return QDateTime(QDate(2024, 3, 2), QTime(11, 0, step));
}

QString stamp(const QDateTime& time)
{
    // Uses the same layout as First, Step1 and Step2. So a stamp of a live clock reading can stand
    // in for the %N placeholder.
    return time.toString(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
}

// "%U" stands for the user name, "%N" for the time the row was written.
QString expand(QString text, const QString& now)
{
    // The user name is read at run time, so expected texts never hard-code an account. Both
    // placeholders are replaced in every occurrence.
    return text.replace(QStringLiteral("%U"), Global::currentUserName()).replace(QStringLiteral("%N"), now);
}

// First is stamp(Created). Step1 and Step2 are stamp(stepTime(1)) and stamp(stepTime(2)) with a
// leading line feed, because each later status is appended as a new line after the text before it.
const QString First = QStringLiteral("01.03.2024 10:00:00");
const QString Step1 = QStringLiteral("\n02.03.2024 11:00:01");
const QString Step2 = QStringLiteral("\n02.03.2024 11:00:02");

} // namespace

// Needed so QList<StatusStep> can be a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(QList<StatusStep>)

class tst_JournalRows : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void statusTexts_data();
    void statusTexts();
    void outputRowsPerReceiverAndLevel();
    void inputRowJoinsReceivers();
    void receivedInputRowInOneCall();
    void restoredLinesAreNeverRepeated_data();
    void restoredLinesAreNeverRepeated();
    void callsCommittedTogether();
    void transitRowsFollowTheList_data();
    void transitRowsFollowTheList();
    void haveInputMessageReceived_data();
    void haveInputMessageReceived();
    void keptLookupSeesOtherWritersAndLocksNothing();
    void unwritableRowsAreReported_data();
    void unwritableRowsAreReported();

private:
    // Opens a separate reader on the journal database of the given level. Its name is built from
    // the test function, the data row tag and the level, for example statusTexts, the row tag and
    // 1. So readers of different tests, rows or levels get different names.
    CJournalReader reader(int level) const
    {
        return CJournalReader(*m_tree, level,
                              QStringLiteral("%1_%2_%3").arg(QLatin1String(QTest::currentTestFunction()),
                                                             QLatin1String(QTest::currentDataTag())).arg(level));
    }

    // Rebuilt for each test in init and released in cleanup, only after the manager has been
    // deleted.
    std::unique_ptr<CTestInstallation> m_tree;
    // Taken from CJournalsManager::instance() and not owned here. It is released through
    // deleteInstance in cleanup.
    CJournalsManager* m_journals = nullptr;
    // Every wasUpdate emission since init, in order. Tests compare both the count and the journal
    // type of each one.
    QList<MessageDirType> m_updates;
};

// The installation must be valid before level 2 is blocked and before open, so the manager opens
// against the tree as the data row wants it. The rows "level 2 not open" and "output on a level
// not open" rely on the substring check below.
void tst_JournalRows::init()
{
    m_tree = std::make_unique<CTestInstallation>();
    QVERIFY(m_tree->isValid());
    // Level 2 is not open; what is logged about it goes to level 3's log.
    if (QByteArray(QTest::currentDataTag()).contains("not open"))
        QVERIFY(blockLevel(*m_tree, 2));
    // Fetched after the tree is ready. cleanup deleted the previous instance, so each test opens
    // the journals anew.
    m_journals = CJournalsManager::instance();
    QVERIFY(m_journals->open());
    m_updates.clear();
    // The connection belongs to this manager instance and goes away when cleanup deletes it.
    // Updates from one test never reach the next test's list.
    connect(m_journals, &CJournalsManager::wasUpdate, this, [this](MessageDirType type) { m_updates << type; });
}

void tst_JournalRows::cleanup()
{
    // The manager goes first, so it is gone before the installation it opened is released.
    CJournalsManager::deleteInstance();
    m_tree.reset();
}

// Columns: the journal the row is created in, the status steps, and the expected statuses text
// with %U and %N placeholders. Then the expected statusesLast, and how many wasUpdate signals are
// emitted. A skipped repeat adds no line and no update.
void tst_JournalRows::statusTexts_data()
{
    QTest::addColumn<int>("journal");
    QTest::addColumn<QList<StatusStep>>("steps");
    QTest::addColumn<QString>("statuses");
    QTest::addColumn<QString>("last");
    QTest::addColumn<int>("updates");

    const int out = MessageDirOutput;
    const int in = MessageDirInput;
    const int transit = MessageDirTransit;
    const QString autoDelete = AutoDeleteComment;
    // Output lines have three tab-separated fields: time, status text, user field. The first line
    // carries the user who created the row. A step's line sits after a line feed.
    QTest::newRow("output first line") << out << QList<StatusStep>{} << First + "\tСоздано\t%U" << "Создано" << 0;
    QTest::newRow("output list delivered") << out << QList<StatusStep>{ list(3) }
                                           << First + "\tСоздано\t%U" + Step1 + "\tДоставлено\t " << "Доставлено" << 1;
    QTest::newRow("output list delivered with details")
        << out << QList<StatusStep>{ list(3, "через узел") }
        << First + "\tСоздано\t%U" + Step1 + "\tДоставлено (через узел)\t " << "Доставлено" << 1;
    // Traced: "a\nb\tc\r" becomes "a b c ". Each line feed, tab and carriage return turns into one
    // space, so the details stay inside one field of one line.
    QTest::newRow("output list details with line feed and tab stay one field")
        << out << QList<StatusStep>{ list(3, "a\nb\tc\r") }
        << First + "\tСоздано\t%U" + Step1 + "\tДоставлено (a b c )\t " << "Доставлено" << 1;
    QTest::newRow("output list created by user") << out << QList<StatusStep>{ list(1) }
                                                 << First + "\tСоздано\t%U" + Step1 + "\tСоздано\t%U" << "Создано" << 1;
    QTest::newRow("output list deleted by sender by user")
        << out << QList<StatusStep>{ list(9) } << First + "\tСоздано\t%U" + Step1 + "\tУдалено отправителем\t%U"
        << "Удалено отправителем" << 1;
    // For this status, details go into the user field instead of the parentheses. The automatic
    // deletion comment shows up there as its own marked-up text.
    QTest::newRow("output list automatic deletion")
        << out << QList<StatusStep>{ list(9, autoDelete) }
        << First + "\tСоздано\t%U" + Step1 + "\tУдалено отправителем\t<i>автоудаление</i>" << "Удалено отправителем" << 1;
    QTest::newRow("output list deleted with details in user field")
        << out << QList<StatusStep>{ list(8, "оператор") } << First + "\tСоздано\t%U" + Step1 + "\tУдалено\tоператор"
        << "Удалено" << 1;
    QTest::newRow("output one delivered") << out << QList<StatusStep>{ one(3) }
                                          << First + "\tСоздано\t%U" + Step1 + "\tДоставлено\t " << "Доставлено" << 1;
    // In the one-receiver form, the second identical status adds no line and no update. The next
    // two rows show that different details and an earlier list-form line still count as the same
    // status.
    QTest::newRow("output one delivered twice is written once")
        << out << QList<StatusStep>{ one(3), one(3) } << First + "\tСоздано\t%U" + Step1 + "\tДоставлено\t "
        << "Доставлено" << 1;
    QTest::newRow("output one repeat with details is still a repeat")
        << out << QList<StatusStep>{ one(3), one(3, "снова") } << First + "\tСоздано\t%U" + Step1 + "\tДоставлено\t "
        << "Доставлено" << 1;
    QTest::newRow("output one after the same status of the list form")
        << out << QList<StatusStep>{ list(3), one(3) } << First + "\tСоздано\t%U" + Step1 + "\tДоставлено\t "
        << "Доставлено" << 1;
    // Status 2 is the exception to the repeat rule: each call appends a line and emits an update,
    // giving two of each here.
    QTest::newRow("output one sent to transit every time")
        << out << QList<StatusStep>{ one(2), one(2) }
        << First + "\tСоздано\t%U" + Step1 + "\tОтправлено узлу транзита\t " + Step2 + "\tОтправлено узлу транзита\t "
        << "Отправлено узлу транзита" << 2;
    // Different statuses in a row are both written. statusesLast always follows the latest line.
    QTest::newRow("output one deleted after deleted by sender")
        << out << QList<StatusStep>{ one(9), one(8) }
        << First + "\tСоздано\t%U" + Step1 + "\tУдалено отправителем\t " + Step2 + "\tУдалено\t " << "Удалено" << 2;
    QTest::newRow("output one deleted after deleted by transit")
        << out << QList<StatusStep>{ one(10), one(8) }
        << First + "\tСоздано\t%U" + Step1 + "\tУдалено узлом транзита\t " + Step2 + "\tУдалено\t " << "Удалено" << 2;
    QTest::newRow("output one deleted by sender with details in user field")
        << out << QList<StatusStep>{ one(9, autoDelete) }
        << First + "\tСоздано\t%U" + Step1 + "\tУдалено отправителем\t<i>автоудаление</i>" << "Удалено отправителем" << 1;
    QTest::newRow("output one details in user field stay one field")
        << out << QList<StatusStep>{ one(9, "x\ny") } << First + "\tСоздано\t%U" + Step1 + "\tУдалено отправителем\tx y"
        << "Удалено отправителем" << 1;
    QTest::newRow("output one deleted keeps details in text")
        << out << QList<StatusStep>{ one(8, "d") } << First + "\tСоздано\t%U" + Step1 + "\tУдалено (d)\t " << "Удалено"
        << 1;

    // An input row's first line has a blank in the user field instead of a user name.
    QTest::newRow("input first line ends in tab and blank") << in << QList<StatusStep>{} << First + "\tСоздано\t "
                                                            << "Создано" << 0;
    QTest::newRow("input list received by nobody") << in << QList<StatusStep>{ list(4) }
                                                   << First + "\tСоздано\t " + Step1 + "\tПолучено\t " << "Получено" << 1;
    QTest::newRow("input list viewed by user") << in << QList<StatusStep>{ list(5) }
                                               << First + "\tСоздано\t " + Step1 + "\tПросмотрено\t%U" << "Просмотрено"
                                               << 1;
    QTest::newRow("input list processed with details")
        << in << QList<StatusStep>{ list(7, "ответ") } << First + "\tСоздано\t " + Step1 + "\tОбработано (ответ)\t%U"
        << "Обработано" << 1;
    QTest::newRow("input list deleted with details in user field")
        << in << QList<StatusStep>{ list(8, "ответ") } << First + "\tСоздано\t " + Step1 + "\tУдалено\tответ" << "Удалено"
        << 1;
    QTest::newRow("input list deleted by sender by nobody")
        << in << QList<StatusStep>{ list(9) } << First + "\tСоздано\t " + Step1 + "\tУдалено отправителем\t "
        << "Удалено отправителем" << 1;
    // Unlike the output one-receiver form, input list repeats are each written, with one update
    // per call.
    QTest::newRow("input list repeats are written")
        << in << QList<StatusStep>{ list(5), list(5) }
        << First + "\tСоздано\t " + Step1 + "\tПросмотрено\t%U" + Step2 + "\tПросмотрено\t%U" << "Просмотрено" << 2;

    // A transit row has two fields per line, with no user field. Its first line is stamped with
    // the time it was written (%N), not the creation time, and names the peer in parentheses.
    QTest::newRow("transit first line") << transit << QList<StatusStep>{} << "%N\tПолучено (Узел связи)" << "Получено"
                                        << 0;
    QTest::newRow("transit list with details")
        << transit << QList<StatusStep>{ list(11, "срок") }
        << "%N\tПолучено (Узел связи)" + Step1 + "\tПревышен крайний срок (срок)" << "Превышен крайний срок" << 1;
    QTest::newRow("transit one repeats are written")
        << transit << QList<StatusStep>{ one(3), one(3) }
        << "%N\tПолучено (Узел связи)" + Step1 + "\tДоставлено" + Step2 + "\tДоставлено" << "Доставлено" << 2;
    // Here the automatic deletion details land in parentheses after the status, where the output
    // form at the row above put them in the user field.
    QTest::newRow("transit one with details")
        << transit << QList<StatusStep>{ one(9, autoDelete) }
        << "%N\tПолучено (Узел связи)" + Step1 + "\tУдалено отправителем (<i>автоудаление</i>)" << "Удалено отправителем"
        << 1;
}

// Creates one row for message m7 on level 1, then runs each step with the step's own time. Then it
// reads the row of receiver пунктб back through a separate reader, and checks the statuses text,
// the last status and the announced updates.
void tst_JournalRows::statusTexts()
{
    QFETCH(int, journal);
    QFETCH(QList<StatusStep>, steps);
    QFETCH(QString, statuses);
    QFETCH(QString, last);
    QFETCH(int, updates);

    const COrmixMessage message = journalMessage(QStringLiteral("m7"), 1, threeReceivers(), Created);
    const QList<const CMessage*> messages = { &message };
    const QString receiver = QStringLiteral("пунктб");
    // before and after bracket the creation call. A transit row's %N time may fall in either
    // second if the clock ticks in between.
    const QString before = stamp(QDateTime::currentDateTime());
    if (journal == MessageDirInput)
        QVERIFY(m_journals->addInputMessage(message, QDateTime::currentDateTime()));
    else if (journal == MessageDirOutput)
        QVERIFY(m_journals->addOutputMessage(message));
    else
        QVERIFY(m_journals->addTransitMessage(message, QDateTime::currentDateTime(), QStringLiteral("Узел связи"),
                                              { receiver }));
    const QString after = stamp(QDateTime::currentDateTime());

    for (int i = 0; i < steps.size(); ++i) {
        const StatusStep& step = steps.at(i);
        const auto status = CMessageStatusModel::Status(step.status);
        bool written = false;
        // The input journal always uses the list form whatever the step says. Output and transit
        // choose by step.list, and the one-receiver form targets пунктб at level 1.
        if (journal == MessageDirInput)
            written = m_journals->addInputMessageStatus(messages, stepTime(i + 1), status, step.details);
        else if (journal == MessageDirOutput && step.list)
            written = m_journals->addOutputMessageStatus(messages, stepTime(i + 1), status, step.details);
        else if (journal == MessageDirOutput)
            written = m_journals->addOutputMessageStatus(message.messageId, 1, receiver, stepTime(i + 1), status, step.details);
        else if (step.list)
            written = m_journals->addTransitMessageStatus(messages, stepTime(i + 1), status, step.details);
        else
            written = m_journals->addTransitMessageStatus(message.messageId, 1, receiver, stepTime(i + 1), status, step.details);
        QVERIFY(written);
    }

    // An input message has one row, while output and transit have one row per receiver. So only
    // those two filter on receiverFiltered, and the size check proves exactly one row matched.
    const QString where = journal == MessageDirInput ? QStringLiteral("inputMessages")
                                                     : QStringLiteral("%1 WHERE receiverFiltered = 'пунктб'")
                                                           .arg(journal == MessageDirOutput ? "outputMessages" : "transitMessages");
    const QList<QVariantList> rows = reader(1).rows(QStringLiteral("SELECT statuses, statusesLast FROM %1").arg(where));
    QCOMPARE(rows.size(), 1);
    const QString actual = rows.first().value(0).toString();
    // The text is checked against the later second first and then the earlier one. This passes
    // whichever of the two seconds the transit first line got.
    if (actual != expand(statuses, after))
        QCOMPARE(actual, expand(statuses, before));
    QCOMPARE(rows.first().value(1).toString(), last);
    QCOMPARE(m_updates.size(), updates);
    for (MessageDirType type : qAsConst(m_updates))
        QCOMPARE(int(type), journal);
}

// m0 at level 0 and m2 at level 2 each give three receiver rows in their own level's database.
// Levels 1 and 3 stay empty.
void tst_JournalRows::outputRowsPerReceiverAndLevel()
{
    COrmixMessage first = journalMessage(QStringLiteral("m0"), 0, threeReceivers(), Created);
    // The expected attaches text shows each attachment as name, Global::sizeToString of the size,
    // and the comment. Each attachment is on its own line, with the comment's tab turned into a
    // space. The second attachment has an empty comment, so its line ends in a tab.
    first.attachments = { { QStringLiteral("отчёт.doc"), QStringLiteral("за\tметка"), QStringLiteral("c"), 2048, 900 },
                          { QStringLiteral("фото.jpg"), QString(), QString(), 5, 5 } };
    first.deadline = QDateTime(QDate(2024, 4, 1), QTime(18, 0));
    COrmixMessage second = journalMessage(QStringLiteral("m2"), 2, threeReceivers(), Created.addSecs(60));
    second.priority = CMessage::PriorityLow;
    QVERIFY(m_journals->addOutputMessage(first));
    QVERIFY(m_journals->addOutputMessage(second));

    const QString select = QStringLiteral(
        "SELECT messageId, receiverFiltered, receiver, statuses, title, sender, attaches, attachesCount, messageSize, "
        "priority, dtCreated, deadline FROM outputMessages ORDER BY id");
    const QString firstLine = First + QStringLiteral("\tСоздано\t") + Global::currentUserName();
    const QString attaches = QStringLiteral("отчёт.doc\t%1\tза метка\nфото.jpg\t%2\t")
                                 .arg(Global::sizeToString(2048), Global::sizeToString(5));
    const QList<QVariantList> levelZero = reader(0).rows(select);
    // Rows come back in id order, matching the receivers' order in threeReceivers().
    QCOMPARE(levelZero.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const QVariantList& row = levelZero.at(i);
        QCOMPARE(row.value(0).toString(), QStringLiteral("m0"));
        QCOMPARE(row.value(1).toString(), threeReceivers().at(i).filteredName);
        QCOMPARE(row.value(2).toString(), threeReceivers().at(i).name);
        QCOMPARE(row.value(3).toString(), firstLine);
        QCOMPARE(row.value(4).toString(), QStringLiteral("Сводка m0"));
        QCOMPARE(row.value(5).toString(), QStringLiteral("Центр"));
        QCOMPARE(row.value(6).toString(), attaches);
        QCOMPARE(row.value(7).toInt(), 2);
        QCOMPARE(row.value(8).toLongLong(), 1234567);
        // The default priority of journalMessage is stored as 2. The second message's PriorityLow
        // is stored as 0, as checked below.
        QCOMPARE(row.value(9).toInt(), 2);
        QCOMPARE(row.value(10).toDateTime(), Created);
        QCOMPARE(row.value(11).toDateTime(), first.deadline);
    }
    const QList<QVariantList> levelTwo = reader(2).rows(select);
    QCOMPARE(levelTwo.size(), 3);
    QCOMPARE(levelTwo.at(2).value(0).toString(), QStringLiteral("m2"));
    QCOMPARE(levelTwo.at(2).value(1).toString(), QStringLiteral("пунктв"));
    // With no attachments, attaches is NULL and attachesCount is 0. With no deadline, the deadline
    // column is NULL.
    QVERIFY(levelTwo.at(2).value(6).isNull());
    QCOMPARE(levelTwo.at(2).value(7).toInt(), 0);
    QCOMPARE(levelTwo.at(2).value(9).toInt(), 0);
    QVERIFY(levelTwo.at(2).value(11).isNull());
    for (int level : { 1, 3 })
        QCOMPARE(reader(level).value(QStringLiteral("SELECT count(*) FROM outputMessages")).toInt(), 0);

    // One list call reaches both levels and is announced once; the one-receiver form
    // touches only its receiver's row.
    QVERIFY(m_journals->addOutputMessageStatus({ &first, &second }, stepTime(1), CMessageStatusModel::Delivered, QString()));
    QCOMPARE(m_updates, QList<MessageDirType>{ MessageDirOutput });
    // Only m2's row for receiver пункта on level 2 gets this second line. The check below shows
    // the other two rows are left with just the delivered line.
    QVERIFY(m_journals->addOutputMessageStatus(QStringLiteral("m2"), 2, QStringLiteral("пункта"), stepTime(2),
                                               CMessageStatusModel::DeadlineExceeded, QString()));
    const QString delivered = Step1 + QStringLiteral("\tДоставлено\t ");
    for (const QVariantList& row : reader(0).rows(select))
        QCOMPARE(row.value(3).toString(), firstLine + delivered);
    const QList<QVariantList> updatedTwo = reader(2).rows(select);
    // The second message was created 60 seconds after Created, so its first line carries that
    // later stamp.
    const QString secondLine = QStringLiteral("01.03.2024 10:01:00\tСоздано\t") + Global::currentUserName();
    QCOMPARE(updatedTwo.at(0).value(3).toString(), secondLine + delivered + Step2 + QStringLiteral("\tПревышен крайний срок\t "));
    QCOMPARE(updatedTwo.at(1).value(3).toString(), secondLine + delivered);
    QCOMPARE(updatedTwo.at(2).value(3).toString(), secondLine + delivered);
}

void tst_JournalRows::inputRowJoinsReceivers()
{
    // An input message is one row whatever the number of receivers. Their display names are joined
    // with "; " in the receivers column.
    const COrmixMessage message = journalMessage(QStringLiteral("m3"), 3, threeReceivers(), Created);
    const QDateTime received(QDate(2024, 3, 5), QTime(7, 30));
    QVERIFY(m_journals->addInputMessage(message, received));
    const QList<QVariantList> rows = reader(3).rows(
        QStringLiteral("SELECT messageId, receivers, dtReceived, dtCreated, attaches IS NULL, attachesCount FROM inputMessages"));
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().value(0).toString(), QStringLiteral("m3"));
    QCOMPARE(rows.first().value(1).toString(), QStringLiteral("Пункт А; Пункт Б; Пункт В"));
    QCOMPARE(rows.first().value(2).toDateTime(), received);
    QCOMPARE(rows.first().value(3).toDateTime(), Created);
    // attaches IS NULL yields 1 for a message without attachments, and attachesCount is 0.
    QCOMPARE(rows.first().value(4).toInt(), 1);
    QCOMPARE(rows.first().value(5).toInt(), 0);
}

// The receiving side's one call writes what its two separate calls wrote, and the
// update is still announced and seen by the trigger the client program watches.
void tst_JournalRows::receivedInputRowInOneCall()
{
    const COrmixMessage message = journalMessage(QStringLiteral("m6"), 1, threeReceivers(), Created);
    // One call writes both the creation line and the received line, yet emits a single update for
    // the input journal.
    QVERIFY(m_journals->addReceivedInputMessage(message, stepTime(1)));
    QCOMPARE(m_updates, QList<MessageDirType>{ MessageDirInput });
    const QList<QVariantList> rows = reader(1).rows(QStringLiteral("SELECT statuses, statusesLast, dtReceived FROM inputMessages"));
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().value(0).toString(), First + QStringLiteral("\tСоздано\t ") + Step1 + QStringLiteral("\tПолучено\t "));
    QCOMPARE(rows.first().value(1).toString(), QStringLiteral("Получено"));
    QCOMPARE(rows.first().value(2).toDateTime(), stepTime(1));
    // After the write, the name column of lastChange holds inputMessages.
    QCOMPARE(reader(1).rows(QStringLiteral("SELECT name FROM lastChange")).value(0).value(0).toString(),
             QStringLiteral("inputMessages"));
}

void tst_JournalRows::restoredLinesAreNeverRepeated_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("heldStep"); // the step of the line the row holds already; 0: none
    QTest::addColumn<bool>("appended");
    const int delivered = CMessageStatusModel::Delivered;
    const int transit = CMessageStatusModel::SentToTransit;
    QTest::newRow("delivered, missing") << delivered << 0 << true;
    // For Delivered, a line held at any time counts as held. For SentToTransit, only a line at the
    // same time does, as the next rows show.
    QTest::newRow("delivered, held at another time") << delivered << 2 << false;
    QTest::newRow("delivered, held") << delivered << 1 << false;
    QTest::newRow("sent to transit, missing") << transit << 0 << true;
    QTest::newRow("sent to transit, held at another time") << transit << 2 << true;
    QTest::newRow("sent to transit, held") << transit << 1 << false;
}

// A line restored from the statuses on disk at every start: once missing, never twice.
void tst_JournalRows::restoredLinesAreNeverRepeated()
{
    QFETCH(int, status);
    QFETCH(int, heldStep);
    QFETCH(bool, appended);
    const COrmixMessage message = journalMessage(QStringLiteral("m7"), 0, threeReceivers(), Created);
    QVERIFY(m_journals->addOutputMessage(message));
    const auto value = CMessageStatusModel::Status(status);
    const QString peer = QStringLiteral("Узел");
    const QString receiver = QStringLiteral("пункта");
    // The held line is written with the peer as details, in the same shape as a restored line, so
    // restore can recognise it.
    if (heldStep)
        QVERIFY(m_journals->addOutputMessageStatus(message.messageId, 0, receiver, stepTime(heldStep), value, peer));
    const QString select = QStringLiteral("SELECT statuses FROM outputMessages WHERE receiverFiltered = 'пункта'");
    const QString before = reader(0).value(select).toString();
    // Two passes stand for two program starts. The second pass must find what the first appended
    // and add nothing.
    for (int start = 0; start < 2; ++start)
        QVERIFY(m_journals->restoreOutputMessageStatus(message.messageId, 0, receiver, stepTime(1), value, peer));
    const QString name = CMessageStatusModel::statusName(value);
    // The expected line is the restore time, the status name with the peer in parentheses, and a
    // blank user field.
    const QString line = Step1 + QStringLiteral("\t%1 (%2)\t ").arg(name, peer);
    QCOMPARE(reader(0).value(select).toString(), appended ? before + line : before);
}

// The rows of several calls on two levels, one commit per level: nobody sees any before
// the end.
void tst_JournalRows::callsCommittedTogether()
{
    const COrmixMessage first = journalMessage(QStringLiteral("m8"), 0, threeReceivers(), Created);
    const COrmixMessage second = journalMessage(QStringLiteral("m9"), 2, threeReceivers(), Created);
    const QString count = QStringLiteral("SELECT count(*) FROM inputMessages");
    // Starts at -1, so the check fails if the block never runs.
    int seen = -1;
    QVERIFY(m_journals->commitTogether([&] {
        QVERIFY(m_journals->addReceivedInputMessage(first, stepTime(1)));
        QVERIFY(m_journals->addReceivedInputMessage(second, stepTime(1)));
        QVERIFY(m_journals->addInputMessageStatus({ &first, &second }, stepTime(2), CMessageStatusModel::Viewed, QString()));
        // Counted through separate readers while the block is still running. Nothing written
        // inside is visible yet, so the sum is 0.
        seen = reader(0).value(count).toInt() + reader(2).value(count).toInt();
    }));
    QCOMPARE(seen, 0);
    // After the block, both level databases hold the input row with its latest status.
    for (int level : { 0, 2 }) {
        QCOMPARE(reader(level).value(QStringLiteral("SELECT statusesLast FROM inputMessages")).toString(),
                 QStringLiteral("Просмотрено"));
    }
}

// Transit rows follow the order of the given list and skip names that match no receiver. Names are
// matched case-sensitively on the filtered name, so the upper-case spelling matches nothing.
void tst_JournalRows::transitRowsFollowTheList_data()
{
    QTest::addColumn<QStringList>("transitReceivers");
    QTest::addColumn<QStringList>("rows");
    QTest::newRow("two of three in list order") << QStringList{ "пунктв", "нетакого", "пункта" }
                                                << QStringList{ "пунктв Пункт В", "пункта Пункт А" };
    QTest::newRow("empty list") << QStringList{} << QStringList{};
    QTest::newRow("unknown receiver only") << QStringList{ "пунктг" } << QStringList{};
    QTest::newRow("case differs") << QStringList{ "ПУНКТА" } << QStringList{};
}

void tst_JournalRows::transitRowsFollowTheList()
{
    QFETCH(QStringList, transitReceivers);
    QFETCH(QStringList, rows);
    const COrmixMessage message = journalMessage(QStringLiteral("m4"), 2, threeReceivers(), Created);
    const QDateTime received(QDate(2024, 3, 5), QTime(7, 30));
    // The call succeeds even when no receiver matches and no row is written.
    QVERIFY(m_journals->addTransitMessage(message, received, QStringLiteral("Узел"), transitReceivers));
    QStringList actual;
    for (const QVariantList& row : reader(2).rows(QStringLiteral("SELECT receiverFiltered, receiver, dtReceived, statusesLast "
                                                                 "FROM transitMessages ORDER BY id"))) {
        actual << row.value(0).toString() + QLatin1Char(' ') + row.value(1).toString();
        QCOMPARE(row.value(2).toDateTime(), received);
        QCOMPARE(row.value(3).toString(), QStringLiteral("Получено"));
    }
    QCOMPARE(actual, rows);
}

// Only the row whose tag contains "not open" blocks level 2. There the question cannot be
// answered, and both the result and ok are false.
void tst_JournalRows::haveInputMessageReceived_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("received");
    QTest::addColumn<bool>("answered");
    QTest::newRow("recorded") << "m5" << 1 << true << true;
    QTest::newRow("other id") << "m6" << 1 << false << true;
    QTest::newRow("other level") << "m5" << 2 << false << true;
    QTest::newRow("level 2 not open") << "m5" << 2 << false << false;
}

void tst_JournalRows::haveInputMessageReceived()
{
    QFETCH(QString, id);
    QFETCH(int, level);
    QFETCH(bool, received);
    QFETCH(bool, answered);
    QVERIFY(m_journals->addInputMessage(journalMessage(QStringLiteral("m5"), 1, threeReceivers(), Created), Created));
    // ok starts as the opposite of the expected value, so the comparison shows that the method set
    // it.
    bool ok = !answered;
    QCOMPARE(m_journals->haveInputMessageReceived(id, level, &ok), received);
    QCOMPARE(ok, answered);
    const QString failure = QStringLiteral("Не удалось определить получали ли мы раньше сообщение с id '%1' и уровнем "
                                           "секретности %2.").arg(id).arg(level);
    // A failure to answer is logged with the id and level. A plain "not received" is not logged.
    QCOMPARE(journalLogText(*m_tree).contains(failure), !answered);
}

void tst_JournalRows::keptLookupSeesOtherWritersAndLocksNothing()
{
    // The look-up stays prepared between calls: a row it found must not keep the
    // database locked for another process, and that process's rows are seen next time.
    QVERIFY(m_journals->addInputMessage(journalMessage(QStringLiteral("m7"), 1, threeReceivers(), Created), Created));
    QVERIFY(!m_journals->haveInputMessageReceived(QStringLiteral("m8"), 1));
    QVERIFY(m_journals->haveInputMessageReceived(QStringLiteral("m7"), 1));
    // A separate connection to the level 1 database stands for another process writing there.
    CJournalReader other = reader(1);
    QVERIFY(other.exec(QStringLiteral("INSERT INTO inputMessages (messageId, dtCreated, dtReceived, sender, receivers, "
                                      "statuses, statusesLast, attachesCount, priority) "
                                      "VALUES ('m8', '2026-12-14', '2026-12-14', 'a', 'b', 's', 's', 0, 1)")));
    // The row written by the other connection is found on the next look-up, and m7 is still found
    // after it.
    QVERIFY(m_journals->haveInputMessageReceived(QStringLiteral("m8"), 1));
    QVERIFY(m_journals->haveInputMessageReceived(QStringLiteral("m7"), 1));
}

void tst_JournalRows::unwritableRowsAreReported_data()
{
    QTest::addColumn<int>("journal");
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("validCreated");
    QTest::addColumn<bool>("validReceived");
    QTest::addColumn<QString>("logged");
    const QString invalidCreated =
        QStringLiteral("Не удалось добавить запись в таблицу %1 базы данных журналов уровня 1. Недопустимое время "
                       "создания сообщения. (id: bad)");
    // An invalid creation time is refused with its own message before anything reaches the table.
    // A missing reception time shows the database's NOT NULL error instead.
    QTest::newRow("output without creation time")
        << int(MessageDirOutput) << 1 << false << true << invalidCreated.arg("outputMessages");
    QTest::newRow("input without creation time")
        << int(MessageDirInput) << 1 << false << true << invalidCreated.arg("inputMessages");
    QTest::newRow("transit without creation time")
        << int(MessageDirTransit) << 1 << false << true << invalidCreated.arg("transitMessages");
    QTest::newRow("input without reception time")
        << int(MessageDirInput) << 1 << true << false
        << "Не удалось добавить запись в таблицу inputMessages базы данных журналов уровня 1. NOT NULL constraint "
           "failed: inputMessages.dtReceived";
    QTest::newRow("transit without reception time")
        << int(MessageDirTransit) << 1 << true << false
        << "Не удалось добавить запись в таблицу transitMessages базы данных журналов уровня 1. NOT NULL constraint "
           "failed: transitMessages.dtReceived";
    // Level 2 is blocked in init because this row's tag contains "not open", so there is no
    // connection to write through.
    QTest::newRow("output on a level not open")
        << int(MessageDirOutput) << 2 << true << true
        << "Не удалось добавить запись в таблицу outputMessages базы данных журналов уровня 2. Нет соединения с базой "
           "данных журналов (id: bad)";
}

void tst_JournalRows::unwritableRowsAreReported()
{
    QFETCH(int, journal);
    QFETCH(int, level);
    QFETCH(bool, validCreated);
    QFETCH(bool, validReceived);
    QFETCH(QString, logged);
    const COrmixMessage message =
        journalMessage(QStringLiteral("bad"), level, threeReceivers(), validCreated ? Created : QDateTime());
    const QDateTime received = validReceived ? Created : QDateTime();
    bool written = true;
    if (journal == MessageDirInput)
        written = m_journals->addInputMessage(message, received);
    else if (journal == MessageDirOutput)
        written = m_journals->addOutputMessage(message);
    else
        written = m_journals->addTransitMessage(message, received, QStringLiteral("Узел"), { QStringLiteral("пункта") });
    QVERIFY(!written);
    const QString log = journalLogText(*m_tree);
    // Every failure names the message id, whichever way the row was refused.
    QVERIFY2(log.contains(logged), qPrintable(logged));
    QVERIFY(log.contains(QStringLiteral("(id: bad)")));
    if (!QByteArray(QTest::currentDataTag()).contains("not open")) {
        // The first word of the data tag gives the table's prefix: output, input or transit, plus
        // "Messages". The level that is not open is skipped, since it has no database to read.
        const QString table = QString::fromLatin1(QTest::currentDataTag()).section(QLatin1Char(' '), 0, 0);
        QCOMPARE(reader(level).value(QStringLiteral("SELECT count(*) FROM %1Messages").arg(table)).toInt(), 0);
    }
}

// Runs the tests with a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(tst_JournalRows)
#include "tst_journalrows.moc"
