// ormixClient finds an output message by its id without reading every record: by the
// time its id begins with, among neighbours that writers racing for numbers may have
// swapped, and by reading them all only for an id of another form.
#include "coutputmessages.h"
#include "cmessage.h"
#include "ctestinstallation.h"
#include "globalpaths.h"

#include <QtTest>

#include <sys/inotify.h>
#include <unistd.h>

namespace {

const int FolderCount = 40;
const int ManyFolders = 600;

// The form a saved record's id takes: its time "zzzssmmhhyyMMdd", then ten digits.
QString timedId(int second, int tail = -1)
{
    const QDateTime time(QDate(2026, 12, 14), QTime(3, 0).addSecs(second * 7));
    return time.toString(QStringLiteral("zzzssmmhhyyMMdd"))
           + QStringLiteral("%1").arg(tail < 0 ? second : tail, 10, 10, QLatin1Char('0'));
}

QStringList timedIds(int count, int firstSecond = 0)
{
    QStringList ids;
    for (int i = 0; i < count; ++i)
        ids << timedId(firstSecond + i);
    return ids;
}

QString writeFolder(const QDir& folder, const QString& id)
{
    CMessage message;
    message.messageId = id;
    message.receivers = { { QStringLiteral("Beta"), QStringLiteral("beta") } };
    return message.save(folder).isEmpty() ? folder.absolutePath() : QString();
}

// The folders of one level, numbered 1, 1 + step, ... in the order of ids; an empty id
// makes a folder without a record.
QStringList writeLevel(int level, const QStringList& ids, int step)
{
    QStringList folders;
    const QDir output = Global::outputMessagesDir(level);
    for (int i = 0; i < ids.size(); ++i) {
        const QString path = output.absoluteFilePath(QStringLiteral("%1").arg(1 + i * step, 8, 10, QLatin1Char('0')));
        if (ids.at(i).isEmpty())
            folders << (QDir().mkpath(path) ? path : QString());
        else
            folders << writeFolder(QDir(path), ids.at(i));
    }
    return folders;
}

// Counts the records opened in some folders, as the kernel reports each open.
class _CRecordOpens
{
public:
    explicit _CRecordOpens(const QStringList& folders)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        for (const QString& folder : folders)
            m_watching = m_watching && ::inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), IN_OPEN) >= 0;
    }
    ~_CRecordOpens() { ::close(m_fd); }

    bool isWatching() const { return m_fd >= 0 && m_watching; }

    // The opens of "message.info" since the last call.
    int take()
    {
        int opens = 0;
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t size = ::read(m_fd, buffer, sizeof buffer);
            if (size <= 0)
                return opens;
            for (ssize_t at = 0; at < size;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && qstrcmp(event->name, "message.info") == 0)
                    ++opens;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    Q_DISABLE_COPY(_CRecordOpens)
    const int m_fd;
    bool m_watching = true;
};

} // namespace

class tst_OutputMessages : public QObject
{
    Q_OBJECT

private slots:
    void findByIdPassesFoldersWithoutARecord_data();
    void findByIdPassesFoldersWithoutARecord();
    void higherLevelFoundWithoutReadingEveryRecordBelow();
};

void tst_OutputMessages::findByIdPassesFoldersWithoutARecord_data()
{
    QTest::addColumn<QStringList>("levelZero"); // the ids of level 0's folders in number order
    QTest::addColumn<QStringList>("levelOne");  // the same for level 1
    QTest::addColumn<int>("step");              // between the numbers of neighbouring folders
    QTest::addColumn<QString>("misnamed");      // a folder of level 0 not named by a number, holding the id sought
    QTest::addColumn<QString>("sought");
    QTest::addColumn<int>("expectedLevel");
    QTest::addColumn<int>("expected");          // the folder's place in its level from 1, 0 for none

    const QStringList inOrder = timedIds(FolderCount);
    QTest::newRow("oldest") << inOrder << QStringList() << 1 << QString() << inOrder.first() << 0 << 1;
    QTest::newRow("newest") << inOrder << QStringList() << 1 << QString() << inOrder.last() << 0 << FolderCount;
    QTest::newRow("middle") << inOrder << QStringList() << 1 << QString() << inOrder.at(17) << 0 << 18;
    QTest::newRow("unknown id") << inOrder << QStringList() << 1 << QString() << timedId(FolderCount + 5) << 0 << 0;

    QStringList raced = inOrder;
    raced.swapItemsAt(20, 23);
    QTest::newRow("numbers taken out of order") << raced << QStringList() << 1 << QString() << raced.at(20) << 0 << 21;

    QStringList unreadable = inOrder;
    unreadable[19] = QString(); // no record at all
    QTest::newRow("a folder without a record on the way")
        << unreadable << QStringList() << 1 << QString() << inOrder.at(20) << 0 << 21;

    QStringList foreign = inOrder;
    foreign[5] = QStringLiteral("not-a-time-id");
    QTest::newRow("an id of another form") << foreign << QStringList() << 1 << QString() << foreign.at(5) << 0 << 6;

    QStringList stray = inOrder;
    stray[2] = timedId(FolderCount + 9); // a record saved long after its number was taken
    QTest::newRow("far out of order") << stray << QStringList() << 1 << QString() << stray.at(2) << 0 << 3;

    // More folders of one millisecond than neighbours are looked at around it.
    QStringList sameTime = timedIds(10);
    for (int tail = 0; tail < 3 * FolderCount / 2; ++tail)
        sameTime << timedId(10, 1000 + tail);
    sameTime << timedIds(10, 11);
    QTest::newRow("many folders of the id's time, the sought one last")
        << sameTime << QStringList() << 1 << QString() << sameTime.at(10 + 3 * FolderCount / 2 - 1) << 0
        << 10 + 3 * FolderCount / 2;
    QTest::newRow("many folders of the id's time, the sought one first")
        << sameTime << QStringList() << 1 << QString() << sameTime.at(10) << 0 << 11;

    const QStringList many = timedIds(ManyFolders);
    QTest::newRow("among many folders") << many << QStringList() << 1 << QString() << many.at(417) << 0 << 418;
    QTest::newRow("among many folders, the oldest") << many << QStringList() << 1 << QString() << many.first() << 0 << 1;
    QTest::newRow("numbers with gaps") << inOrder << QStringList() << 13 << QString() << inOrder.at(29) << 0 << 30;

    const QStringList higher = timedIds(5, FolderCount + 20);
    QTest::newRow("a higher level behind a full level 0") << inOrder << higher << 1 << QString() << higher.at(3) << 1 << 4;
    QTest::newRow("level 1 of an id of another form") << inOrder << QStringList { QStringLiteral("other-form") } << 1
                                                      << QString() << QStringLiteral("other-form") << 1 << 1;

    // Ending in 05, the id names level 1: a copy level 0 keeps under it does not stand in.
    QStringList copied = inOrder;
    copied[17] = timedId(17, 5);
    QTest::newRow("a lower level's copy under the id of a higher one")
        << copied << QStringList { copied.at(17) } << 1 << QString() << copied.at(17) << 1 << 1;

    QTest::newRow("a name that is not a number holds the id")
        << inOrder << QStringList() << 1 << QStringLiteral("0000004x") << timedId(FolderCount + 1) << 0 << 0;
    QTest::newRow("a name of nine digits beside the message")
        << inOrder << QStringList() << 1 << QStringLiteral("000000011") << inOrder.at(10) << 0 << 11;
}

void tst_OutputMessages::findByIdPassesFoldersWithoutARecord()
{
    QFETCH(QStringList, levelZero);
    QFETCH(QStringList, levelOne);
    QFETCH(int, step);
    QFETCH(QString, misnamed);
    QFETCH(QString, sought);
    QFETCH(int, expectedLevel);
    QFETCH(int, expected);
    CTestInstallation tree;
    tree.activate();
    const QList<QStringList> folders { writeLevel(0, levelZero, step), writeLevel(1, levelOne, step) };
    for (const QStringList& level : folders)
        QVERIFY(!level.contains(QString()));
    if (!misnamed.isEmpty())
        QVERIFY(!writeFolder(QDir(Global::outputMessagesDir(0).absoluteFilePath(misnamed)), sought).isEmpty());
    QCOMPARE(COutputMessages::find(sought), expected > 0 ? folders.at(expectedLevel).at(expected - 1) : QString());
}

// Level 0 is searched by the time in the id like every level before any is read whole:
// a message of level 1 costs a few records of a full level 0, not all of them.
void tst_OutputMessages::higherLevelFoundWithoutReadingEveryRecordBelow()
{
    CTestInstallation tree;
    tree.activate();
    const QStringList below = writeLevel(0, timedIds(ManyFolders), 1);
    const QStringList higher = writeLevel(1, timedIds(3, ManyFolders + 1), 1);
    QVERIFY(!below.contains(QString()) && !higher.contains(QString()));
    _CRecordOpens opens(below);
    QVERIFY(opens.isWatching());

    QCOMPARE(COutputMessages::find(timedId(ManyFolders + 2)), higher.at(1));
    const int read = opens.take();
    QVERIFY2(read > 0 && read < ManyFolders / 10, qPrintable(QStringLiteral("%1 records of level 0 read").arg(read)));
}

QTEST_GUILESS_MAIN(tst_OutputMessages)

#include "tst_outputmessages.moc"
