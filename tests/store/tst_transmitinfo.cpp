// Guards "transmit.info": the exact bytes of versions 3 and 4, repeated receivers, and
// when a message counts as transmitted.
#include "cmessage.h"
#include "crecordbytes.h"
#include "ctestinstallation.h"
#include "ctransmitinfo.h"
#include "globalpaths.h"

#include <QTest>

#include <memory>

namespace {

// Built from a date and time only, so it is local time; the 7 ms part must survive the round trip.
const QDateTime Stamp(QDate(2023, 12, 31), QTime(23, 59, 58, 7));

// Entries as the file holds them: one receiver appears twice.
CRecordBytes& goldenEntries(CRecordBytes& bytes)
{
    // Count 3, then the receiver, progress and state of each entry. "узел1" comes twice, with
    // states 1 and 2, and the entry between them has state 0.
    return bytes.i32(3)
        .str(QStringLiteral("узел1")).i32(100).i32(1)
        .str(QStringLiteral("пунктб")).i32(40).i32(0)
        .str(QStringLiteral("узел1")).i32(100).i32(2);
}

// Version 4 layout: version, message id, paused flag, time, transit-filtered receivers, then the
// entries. Version 3 below is the same without the receiver list.
QByteArray version4()
{
    CRecordBytes bytes;
    bytes.i32(4).str(QStringLiteral("0001122334240101")).boolean(true).dateTime(Stamp)
        .list({ QStringLiteral("центр"), QStringLiteral("узел2") });
    return goldenEntries(bytes).data();
}

QByteArray version3()
{
    CRecordBytes bytes;
    bytes.i32(3).str(QStringLiteral("0001122334240101")).boolean(true).dateTime(Stamp);
    return goldenEntries(bytes).data();
}

// Uncompressed content of the saved file, or empty bytes when it cannot be opened.
QByteArray savedBytes(const QDir& dir)
{
    QFile file(dir.filePath(QStringLiteral("transmit.info")));
    return file.open(QIODevice::ReadOnly) ? qUncompress(file.readAll()) : QByteArray();
}

} // namespace

class TestTransmitInfo : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void version4RoundTripsExactly();
    void version3LoadsAndSavesAsVersion4();
    void transmittedOnlyWhenNoReceiverWaits_data();
    void transmittedOnlyWhenNoReceiverWaits();
    void fromMessage();
    void addInfoAndClear();
    void saveFailureIsReturned();

private:
    // One message folder under transit folder 0, made by init() for each test function.
    QDir messageDir() const { return QDir(Global::transitMessagesDir(0).filePath(QStringLiteral("00000007"))); }

    std::unique_ptr<CTestInstallation> m_installation;
};

void TestTransmitInfo::init()
{
    m_installation = std::make_unique<CTestInstallation>();
    QVERIFY(m_installation->isValid());
    QVERIFY(QDir().mkpath(messageDir().path()));
}

void TestTransmitInfo::version4RoundTripsExactly()
{
    // The record is stored compressed, matching what savedBytes uncompresses.
    QVERIFY(writeRecordFile(messageDir().filePath(QStringLiteral("transmit.info")), qCompress(version4())));
    CTransmitInfo info;
    QCOMPARE(info.load(messageDir()), QString());
    QCOMPARE(info.messageId, QStringLiteral("0001122334240101"));
    QVERIFY(info.paused);
    QCOMPARE(info.dateTime, Stamp);
    QCOMPARE(info.transitFilteredReceivers, QStringList({ QStringLiteral("центр"), QStringLiteral("узел2") }));
    // All three entries are kept, the repeated receiver included.
    QCOMPARE(info.infos().size(), 3);
    QCOMPARE(info.infos().at(1)->receiver, QStringLiteral("пунктб"));
    QCOMPARE(info.infos().at(1)->progress, 40);
    QCOMPARE(info.infos().at(1)->state, int(CTransmitInfo::Info::NotTransmitted));
    // The later entry of a repeated receiver is the one lookups find.
    QCOMPARE(info.info(QStringLiteral("узел1")), info.infos().at(2));
    QCOMPARE(info.info(QStringLiteral("узел1"))->state, int(CTransmitInfo::Info::NotOurs));
    QVERIFY(!info.info(QStringLiteral("нет такого")));
    // transmitted is false after the load; the entry of "пунктб" is still at state 0.
    QVERIFY(!info.transmitted);

    // Removing the file first means the bytes compared next can only come from this save.
    QVERIFY(QFile::remove(messageDir().filePath(QStringLiteral("transmit.info"))));
    QCOMPARE(info.save(messageDir()), QString());
    QCOMPARE(savedBytes(messageDir()), version4());
}

void TestTransmitInfo::version3LoadsAndSavesAsVersion4()
{
    QVERIFY(writeRecordFile(messageDir().filePath(QStringLiteral("transmit.info")), qCompress(version3())));
    CTransmitInfo info;
    // A stale list set before load must be cleared, since version 3 carries none.
    info.transitFilteredReceivers = QStringList{ QStringLiteral("stale") };
    QCOMPARE(info.load(messageDir()), QString());
    QVERIFY(info.transitFilteredReceivers.isEmpty());
    QCOMPARE(info.infos().size(), 3);
    QCOMPARE(info.dateTime, Stamp);

    QCOMPARE(info.save(messageDir()), QString());
    CRecordBytes expected;
    // Saved as version 4, with an empty receiver list in front of the same entries.
    expected.i32(4).str(QStringLiteral("0001122334240101")).boolean(true).dateTime(Stamp).list({});
    QCOMPARE(savedBytes(messageDir()), goldenEntries(expected).data());
}

void TestTransmitInfo::transmittedOnlyWhenNoReceiverWaits_data()
{
    QTest::addColumn<QList<int>>("states");
    QTest::addColumn<bool>("transmitted");
    // With no entries nothing waits, so the message counts as transmitted.
    QTest::newRow("no entries") << QList<int>{} << true;
    QTest::newRow("delivered and not ours") << QList<int>{ 1, 2 } << true;
    QTest::newRow("one still to send") << QList<int>{ 1, 0, 2 } << false;
    QTest::newRow("only waiting") << QList<int>{ 0 } << false;
}

void TestTransmitInfo::transmittedOnlyWhenNoReceiverWaits()
{
    QFETCH(QList<int>, states);
    QFETCH(bool, transmitted);
    CTransmitInfo info;
    // Distinct names r0, r1 and so on keep one entry from hiding another.
    for (int i = 0; i < states.size(); ++i)
        info.addInfo(QStringLiteral("r%1").arg(i), 0, states.at(i));
    // Recomputes transmitted from all entries after they are added.
    info.updateTransmited();
    QCOMPARE(info.transmitted, transmitted);
}

void TestTransmitInfo::fromMessage()
{
    CMessage message;
    message.messageId = QStringLiteral("m1");
    message.receivers = { { QStringLiteral("Один"), QStringLiteral("один") },
                          { QStringLiteral("Два"), QStringLiteral("два") },
                          { QStringLiteral("Три"), QStringLiteral("три") } };
    // Each receiver's second name becomes the entry's receiver, in message order, with progress 0
    // and state 0.
    CTransmitInfo info(message, Stamp);
    QCOMPARE(info.messageId, QStringLiteral("m1"));
    QCOMPARE(info.dateTime, Stamp);
    QVERIFY(!info.paused);
    QVERIFY(!info.transmitted);
    QCOMPARE(info.infos().size(), 3);
    const QStringList names = { QStringLiteral("один"), QStringLiteral("два"), QStringLiteral("три") };
    for (int i = 0; i < names.size(); ++i) {
        QCOMPARE(info.infos().at(i)->receiver, names.at(i));
        QCOMPARE(info.infos().at(i)->progress, 0);
        QCOMPARE(info.infos().at(i)->state, 0);
        QCOMPARE(info.info(names.at(i)), info.infos().at(i));
    }
}

void TestTransmitInfo::addInfoAndClear()
{
    CTransmitInfo info;
    // addInfo updates transmitted at once: one Transmitted entry makes it true, and a second entry
    // in NotTransmitted turns it false.
    info.addInfo(QStringLiteral("а"), 100, CTransmitInfo::Info::Transmitted);
    QVERIFY(info.transmitted);
    info.addInfo(QStringLiteral("б"), 0, CTransmitInfo::Info::NotTransmitted);
    QVERIFY(!info.transmitted);
    QCOMPARE(info.info(QStringLiteral("б"))->progress, 0);

    info.messageId = QStringLiteral("x");
    info.paused = true;
    info.dateTime = Stamp;
    info.transitFilteredReceivers = QStringList{ QStringLiteral("в") };
    // internalClear resets the id, flags, time, receiver list and entries, so lookups by an old
    // name find nothing.
    info.internalClear();
    QVERIFY(info.messageId.isEmpty() && !info.paused && !info.transmitted && !info.dateTime.isValid());
    QVERIFY(info.transitFilteredReceivers.isEmpty() && info.infos().isEmpty());
    QVERIFY(!info.info(QStringLiteral("а")));
}

void TestTransmitInfo::saveFailureIsReturned()
{
    // A file where the message folder should be leaves no room for the record.
    const QString blocker = Global::transitMessagesDir(0).filePath(QStringLiteral("blocker"));
    // A regular file stands at the folder path, so save cannot open its file under it; the
    // returned text starts with the blocker path and a slash.
    QVERIFY(writeRecordFile(blocker, "file, not a folder"));
    CTransmitInfo info;
    // The file is named.
    QVERIFY(info.save(QDir(blocker)).startsWith(QStringLiteral("Не удалось открыть файл %1/").arg(blocker)));
}

QTEST_GUILESS_MAIN(TestTransmitInfo)
#include "tst_transmitinfo.moc"
