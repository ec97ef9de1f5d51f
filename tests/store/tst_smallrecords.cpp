// Guards the four small records (channels.conf, secrecy.conf, autoDeletion.conf,
// abonents.states): exact bytes both ways, and what every kind of bad file returns and
// leaves in memory. A damaged channels.conf or abonents.states must not wipe what the
// daemon holds.
#include "cabonentsstates.h"
#include "cautodeletionmessages.h"
#include "cchannelenablesettings.h"
#include "crecordbytes.h"
#include "csecrecymodel.h"
#include "ctestinstallation.h"
#include "globalpaths.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// Record picks which object and path a data row tests. Setup picks how the file is laid down
// before loading.
enum Record { Channels, Secrecy, AutoDeletion, States };
enum Setup { NoFile, FolderInPlace, RawBytes, CompressedBytes };

const QDateTime T1(QDate(2024, 4, 1), QTime(10, 0, 0, 250), Qt::UTC);
const QDateTime T2(QDate(2024, 4, 2), QTime(23, 59, 59, 999), Qt::UTC);
const QDateTime T3(QDate(2024, 4, 3), QTime(6, 30), Qt::UTC);
// Bytes that qUncompress cannot decode. Rows using them expect the "cannot decode" error.
const QByteArray NotCompressed("\x00\x00\x00\x20not a compressed block", 25);
// A count far larger than the bytes that follow it; rows using it expect a damaged-file error.
const quint32 Huge = 0x7FFFFFFF;

QString pathOf(int record)
{
    switch (record) {
    case Channels:
        return Global::channelsFilePath();
    case Secrecy:
        return Global::secrecyFilePath();
    case AutoDeletion:
        return Global::autoDeletionFilePath();
    default:
        // The default covers States.
        return Global::abonentsStatesFilePath();
    }
}

// Renders the map as "key:0|1" pairs in key order, comma-separated, e.g. {3:1,5:0}.
QString flags(const QMap<int, bool>& map)
{
    QStringList parts;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        parts.append(QStringLiteral("%1:%2").arg(it.key()).arg(int(it.value())));
    return parts.join(QLatin1Char(','));
}

// One character per channel type 1–3, e.g. "101" means type 2 is off.
QString describe(const CChannelEnableSettings& settings)
{
    QString text;
    for (int type = 1; type <= 3; ++type)
        text += settings.isEnabled(type) ? QLatin1Char('1') : QLatin1Char('0');
    return text;
}

// Fields are enabled, input statuses, output enabled, output statuses, and selected output
// statuses, e.g. "1 {4:1} 1 {3:1,5:0,7:1} [3,7]".
QString describe(const CAutoDeletionMessages& settings)
{
    QStringList selected;
    for (int status : settings.selectedOutputStatuses())
        selected.append(QString::number(status));
    return QStringLiteral("%1 {%2} %3 {%4} [%5]")
        .arg(int(settings.enabled()))
        .arg(flags(settings.statuses()))
        .arg(int(settings.outputEnabled()))
        .arg(flags(settings.outputStatuses()), selected.join(QLatin1Char(',')));
}

// An invalid QDateTime prints as an empty string, which leaves the trailing space in entries
// without a last query.
QString describe(const CAbonentsStates& states)
{
    QStringList parts;
    for (const CAbonentsStates::State& state : states.states()) {
        parts.append(QStringLiteral("%1 %2 %3").arg(state.name, state.lastAnswer.toString(Qt::ISODateWithMs),
                                                     state.lastQuery.toString(Qt::ISODateWithMs)));
    }
    return parts.join(QLatin1Char(';'));
}

QByteArray channels(qint32 version, quint32 count)
{
    // Version, then entry count, then type 1 on and type 3 off. The count may disagree with the
    // two entries written, which the damage rows use.
    return CRecordBytes().i32(version).u32(count).i32(1).boolean(true).i32(3).boolean(false).data();
}

QByteArray secrecy(qint32 version, quint32 count)
{
    // Version, count, then three level names. Rows pass counts that the three names cannot
    // satisfy.
    return CRecordBytes().i32(version).u32(count).str(QStringLiteral("Несекретно")).str(QStringLiteral("ДСП"))
        .str(QStringLiteral("Секретно")).data();
}

QByteArray autoDeletion(qint32 version, quint32 firstCount, quint32 secondCount)
{
    // Version, then two sections, each made of a flag, a count and status/flag pairs. The first
    // section has one pair (4 on); the second has three (3 on, 5 off, 7 on).
    return CRecordBytes().i32(version)
        .boolean(true).u32(firstCount).i32(4).boolean(true)
        .boolean(true).u32(secondCount).i32(3).boolean(true).i32(5).boolean(false).i32(7).boolean(true)
        .data();
}

QByteArray states(quint32 count)
{
    // Has no version field: a count, then two abonents, each a name with last-answer and
    // last-query instants. The first abonent's last query is invalid.
    return CRecordBytes().u32(count)
        .str(QStringLiteral("центр")).dateTime(T1).dateTime(QDateTime())
        .str(QStringLiteral("узел1")).dateTime(T2).dateTime(T1)
        .data();
}

QByteArray savedBytes(const QString& path)
{
    QFile file(path);
    // A missing file or undecodable data gives an empty array.
    return file.open(QIODevice::ReadOnly) ? qUncompress(file.readAll()) : QByteArray();
}

} // namespace

class TestSmallRecords : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void damagedSmallRecordsLoadWithAnError_data();
    void damagedSmallRecordsLoadWithAnError();

    void channelsSaveExactBytes();
    void secrecyLevelsAsTable();
    void secrecySaveExactBytes();
    void autoDeletionSaveExactBytes();
    void statesKeepOrderAndFields();
    void statesRepeatedNameFindsTheLater();
    void saveFailureIsReturned();

private:
    std::unique_ptr<CTestInstallation> m_installation;
};

void TestSmallRecords::init()
{
    m_installation = std::make_unique<CTestInstallation>();
    // Every slot needs a valid installation, since the records' paths resolve inside it.
    QVERIFY(m_installation->isValid());
}

void TestSmallRecords::damagedSmallRecordsLoadWithAnError_data()
{
    QTest::addColumn<int>("record");
    QTest::addColumn<int>("setup");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("expected"); // %F the file
    QTest::addColumn<QString>("after");    // what the object holds; each starts from a known state

    // Error templates. %F is replaced with the record's path before comparing.
    const QString cannotOpen = QStringLiteral("Не удалось открыть файл для чтения %F");
    const QString undecodable = QStringLiteral("Не удалось расшифровать файл");
    const QString version = QStringLiteral("Версия файла %1 отличается от ожидаемой %2");

    // Channels start with type 2 switched off.
    const QString channelsBefore = QStringLiteral("101");
    const QString channelsDamaged = QStringLiteral("Файл настроек рабочих каналов поврежден %F");
    // A missing channels file turns all three types on, dropping the starting "101". An unreadable
    // or damaged file keeps "101" instead.
    QTest::newRow("channels: missing file enables all") << int(Channels) << int(NoFile) << QByteArray() << QString()
        << QStringLiteral("111");
    QTest::newRow("channels: type 3 off") << int(Channels) << int(CompressedBytes) << channels(2, 2) << QString()
        << QStringLiteral("110");
    // Count 2 with type 2 listed twice: the later flag (off) is the one kept.
    QTest::newRow("channels: repeated type keeps its last flag") << int(Channels) << int(CompressedBytes)
        << CRecordBytes().i32(2).i32(2).i32(2).boolean(true).i32(2).boolean(false).data() << QString()
        << QStringLiteral("101");
    QTest::newRow("channels: unreadable") << int(Channels) << int(FolderInPlace) << QByteArray() << cannotOpen
        << channelsBefore;
    QTest::newRow("channels: zero bytes") << int(Channels) << int(RawBytes) << QByteArray() << undecodable
        << channelsBefore;
    QTest::newRow("channels: not compressed") << int(Channels) << int(RawBytes) << NotCompressed << undecodable
        << channelsBefore;
    QTest::newRow("channels: version 1") << int(Channels) << int(CompressedBytes) << channels(1, 2)
        << version.arg(1).arg(2) << channelsBefore;
    // Dropping the last byte cuts off the final entry's flag.
    QTest::newRow("channels: ends in an entry") << int(Channels) << int(CompressedBytes) << channels(2, 2).chopped(1)
        << channelsDamaged << channelsBefore;
    QTest::newRow("channels: hostile count") << int(Channels) << int(CompressedBytes) << channels(2, Huge)
        << channelsDamaged << channelsBefore;

    const QString secrecyBefore = QStringLiteral("Старый");
    const QString secrecyDamaged = QStringLiteral("Файл настроек секретности поврежден %F");
    QTest::newRow("secrecy: three names") << int(Secrecy) << int(CompressedBytes) << secrecy(1, 3) << QString()
        << QStringLiteral("Несекретно|ДСП|Секретно");
    // Unlike channels, a missing secrecy file leaves the held list unchanged.
    QTest::newRow("secrecy: missing file") << int(Secrecy) << int(NoFile) << QByteArray() << QString() << secrecyBefore;
    QTest::newRow("secrecy: unreadable") << int(Secrecy) << int(FolderInPlace) << QByteArray() << cannotOpen
        << secrecyBefore;
    QTest::newRow("secrecy: not compressed") << int(Secrecy) << int(RawBytes) << NotCompressed << undecodable
        << secrecyBefore;
    QTest::newRow("secrecy: version 2") << int(Secrecy) << int(CompressedBytes) << secrecy(2, 3)
        << version.arg(2).arg(1) << secrecyBefore;
    QTest::newRow("secrecy: ends in a name") << int(Secrecy) << int(CompressedBytes) << secrecy(1, 3).chopped(2)
        << secrecyDamaged << secrecyBefore;
    // Count 0xFFFFFFFE with only three names present.
    QTest::newRow("secrecy: hostile count") << int(Secrecy) << int(CompressedBytes) << secrecy(1, 0xFFFFFFFE)
        << secrecyDamaged << secrecyBefore;

    // Automatic deletion starts with output status 8 selected.
    const QString autoBefore = QStringLiteral("0 {} 1 {8:1} [8]");
    const QString autoDamaged = QStringLiteral("Файл настроек автоудаления сообщений поврежден %F");
    // Selected output statuses list the enabled ones; here 5 is off, so [3,7].
    QTest::newRow("auto deletion: selected in the order read") << int(AutoDeletion) << int(CompressedBytes)
        << autoDeletion(1, 1, 3) << QString() << QStringLiteral("1 {4:1} 1 {3:1,5:0,7:1} [3,7]");
    // The output section is switched off yet its statuses are still read and listed as selected.
    // The first section is on with zero entries.
    QTest::newRow("auto deletion: output section off") << int(AutoDeletion) << int(CompressedBytes)
        << CRecordBytes().i32(1).boolean(true).i32(0).boolean(false).i32(1).i32(3).boolean(true).data() << QString()
        << QStringLiteral("1 {} 0 {3:1} [3]");
    QTest::newRow("auto deletion: missing file") << int(AutoDeletion) << int(NoFile) << QByteArray() << QString()
        << autoBefore;
    QTest::newRow("auto deletion: unreadable") << int(AutoDeletion) << int(FolderInPlace) << QByteArray() << cannotOpen
        << autoBefore;
    QTest::newRow("auto deletion: zero bytes") << int(AutoDeletion) << int(RawBytes) << QByteArray() << undecodable
        << autoBefore;
    // A version mismatch clears everything, unlike channels and secrecy, which keep what they
    // held.
    QTest::newRow("auto deletion: version 2 resets") << int(AutoDeletion) << int(CompressedBytes)
        << autoDeletion(2, 1, 3) << version.arg(2).arg(1) << QStringLiteral("0 {} 0 {} []");
    // Cutting 5 bytes removes the final pair (7 on). Entries read before the damage stay in place
    // along with the error.
    QTest::newRow("auto deletion: ends in the output flags keeps what was read") << int(AutoDeletion)
        << int(CompressedBytes) << autoDeletion(1, 1, 3).chopped(5) << autoDamaged << QStringLiteral("1 {4:1} 1 {3:1,5:0} [3]");
    // With the oversized count, the three entries that are present are kept and the damaged-file
    // error is still returned.
    QTest::newRow("auto deletion: hostile output count") << int(AutoDeletion) << int(CompressedBytes)
        << autoDeletion(1, 1, Huge) << autoDamaged << QStringLiteral("1 {4:1} 1 {3:1,5:0,7:1} [3,7]");

    // Starting state: "старый" with a last answer at T1 and no last query.
    const QString statesBefore = QStringLiteral("старый 2024-04-01T10:00:00.250Z ");
    const QString statesDamaged = QStringLiteral("Файл состояний абонентов поврежден %F");
    QTest::newRow("states: two abonents") << int(States) << int(CompressedBytes) << states(2) << QString()
        << QStringLiteral("центр 2024-04-01T10:00:00.250Z ;узел1 2024-04-02T23:59:59.999Z 2024-04-01T10:00:00.250Z");
    QTest::newRow("states: no abonents") << int(States) << int(CompressedBytes) << states(0) << QString() << QString();
    QTest::newRow("states: missing file") << int(States) << int(NoFile) << QByteArray() << QString() << statesBefore;
    QTest::newRow("states: unreadable") << int(States) << int(FolderInPlace) << QByteArray() << cannotOpen
        << statesBefore;
    QTest::newRow("states: not compressed") << int(States) << int(RawBytes) << NotCompressed << undecodable
        << statesBefore;
    // Cutting 4 bytes truncates the second abonent. Unlike auto deletion, states keep none of the
    // partly read data: the old entry remains.
    QTest::newRow("states: ends in the second abonent") << int(States) << int(CompressedBytes) << states(2).chopped(4)
        << statesDamaged << statesBefore;
    // A count of 3 with only two abonents present is treated as damage.
    QTest::newRow("states: one abonent too many") << int(States) << int(CompressedBytes) << states(3)
        << statesDamaged << statesBefore;
    QTest::newRow("states: hostile count") << int(States) << int(CompressedBytes) << states(Huge) << statesDamaged
        << statesBefore;
    // A count with all bits set.
    QTest::newRow("states: negative count") << int(States) << int(CompressedBytes) << states(0xFFFFFFFF)
        << statesDamaged << statesBefore;
}

void TestSmallRecords::damagedSmallRecordsLoadWithAnError()
{
    QFETCH(int, record);
    QFETCH(int, setup);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    QFETCH(QString, after);

    const QString path = pathOf(record);
    // The record's folder is created first; for FolderInPlace, a folder then occupies the record's
    // own path, so opening it for reading fails.
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    if (setup == FolderInPlace)
        QVERIFY(QDir().mkpath(path));
    else if (setup == RawBytes)
        QVERIFY(writeRecordFile(path, bytes));
    else if (setup == CompressedBytes)
        QVERIFY(writeRecordFile(path, qCompress(bytes)));
    // Fills the file path into the expected message; rows with a null expectation stay null.
    expected.replace(QLatin1String("%F"), path);

    QString error;
    QString held;
    if (record == Channels) {
        CChannelEnableSettings settings;
        // Each object is put in a known state before load, so the "after" column shows what a
        // failed load leaves behind.
        settings.setEnabled(2, false);
        error = settings.load();
        held = describe(settings);
    } else if (record == Secrecy) {
        CSecrecyModel model;
        model.fromList({ QStringLiteral("Старый") });
        error = model.load();
        held = model.toList().join(QLatin1Char('|'));
    } else if (record == AutoDeletion) {
        CAutoDeletionMessages settings;
        settings.setOutputEnabled(true);
        settings.setOutputStatuses({ { 8, true } });
        error = settings.load();
        held = describe(settings);
    } else {
        CAbonentsStates states;
        states.setLastAnswer(QStringLiteral("старый"), T1);
        error = states.loadData();
        held = describe(states);
    }
    QCOMPARE(error, expected);
    QCOMPARE(held, after);
}

void TestSmallRecords::channelsSaveExactBytes()
{
    CChannelEnableSettings settings;
    // Types are set in the order 3, 1, but the saved bytes list type 1 first, after a 2 and a
    // count of 2.
    settings.setEnabled(3, false);
    settings.setEnabled(1, true);
    QCOMPARE(settings.save(), QString());
    QCOMPARE(savedBytes(Global::channelsFilePath()),
             CRecordBytes().i32(2).i32(2).i32(1).boolean(true).i32(3).boolean(false).data());
}

void TestSmallRecords::secrecyLevelsAsTable()
{
    QVERIFY(writeRecordFile(Global::secrecyFilePath(), qCompress(secrecy(1, 3))));
    CSecrecyModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // load emits exactly one modelReset.
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QCOMPARE(model.load(), QString());
    QCOMPARE(resets.count(), 1);

    QCOMPARE(model.count(), 3);
    QCOMPARE(model.rowCount(), 3);
    QCOMPARE(model.columnCount(), 1);
    QCOMPARE(model.rowCount(model.index(0, 0)), 0);
    QCOMPARE(model.columnCount(model.index(0, 0)), 0);
    QVERIFY(!model.index(3, 0).isValid());
    QVERIFY(!model.index(0, 1).isValid());
    QVERIFY(!model.parent(model.index(1, 0)).isValid());
    const QStringList names = { QStringLiteral("Несекретно"), QStringLiteral("ДСП"), QStringLiteral("Секретно") };
    for (int row = 0; row < 3; ++row) {
        const QModelIndex index = model.index(row, 0);
        // Each index points at a Level whose level field equals its row.
        const auto* level = static_cast<const CSecrecyModel::Level*>(index.internalPointer());
        QCOMPARE(level->level, row);
        QCOMPARE(level->name, names.at(row));
        QCOMPARE(model.name(row), names.at(row));
        QCOMPARE(index.data(Qt::DisplayRole).toString(), names.at(row));
        QVERIFY(!index.data(Qt::DecorationRole).isValid());
        QVERIFY(!index.data(Qt::ToolTipRole).isValid());
    }
    // Names outside 0..count-1 come back empty.
    QCOMPARE(model.name(3), QString());
    QCOMPARE(model.name(-1), QString());

    model.internalClear();
    // internalClear emits no reset, so the count stays at 1.
    QCOMPARE(resets.count(), 1);
    model.fromList(QStringList());
    QCOMPARE(model.rowCount(), 0);
}

void TestSmallRecords::secrecySaveExactBytes()
{
    CSecrecyModel model;
    model.fromList({ QStringLiteral("Несекретно"), QStringLiteral("ДСП"), QStringLiteral("Секретно") });
    QCOMPARE(model.save(), QString());
    QCOMPARE(savedBytes(Global::secrecyFilePath()), secrecy(1, 3));
}

void TestSmallRecords::autoDeletionSaveExactBytes()
{
    CAutoDeletionMessages settings;
    settings.setEnabled(true);
    settings.setStatuses({ { 4, true } });
    settings.setOutputEnabled(true);
    settings.setOutputStatuses({ { 7, true }, { 5, false }, { 3, true } });
    // Statuses set in the order 7, 5, 3 come back selected in ascending order, skipping 5, which
    // is off.
    QCOMPARE(settings.selectedOutputStatuses(), QList<int>({ 3, 7 }));
    QCOMPARE(settings.save(), QString());
    QCOMPARE(savedBytes(Global::autoDeletionFilePath()), autoDeletion(1, 1, 3));
}

void TestSmallRecords::statesKeepOrderAndFields()
{
    CAbonentsStates states;
    states.setLastAnswer(QStringLiteral("центр"), T1);
    const CAbonentsStates::State* centre = states.state(QStringLiteral("центр"));
    QVERIFY(centre);
    QVERIFY(!centre->lastQuery.isValid());
    states.setLastQuery(QStringLiteral("узел1"), T1);
    states.setLastAnswer(QStringLiteral("узел1"), T2);
    // A local time passed in is stored as UTC.
    states.setLastQuery(QStringLiteral("центр"), T2.toLocalTime());
    QCOMPARE(states.states().size(), 2);
    QCOMPARE(states.state(QStringLiteral("центр"))->lastQuery.timeSpec(), Qt::UTC);

    QCOMPARE(states.saveData(), QString());
    // The states record lives in level 0's data folder.
    QVERIFY(Global::abonentsStatesFilePath().startsWith(Global::levelDataDir(0).absolutePath()));
    QCOMPARE(savedBytes(Global::abonentsStatesFilePath()),
             CRecordBytes().i32(2)
                 .str(QStringLiteral("центр")).dateTime(T1).dateTime(T2)
                 .str(QStringLiteral("узел1")).dateTime(T2).dateTime(T1)
                 .data());

    states.internalClear();
    QVERIFY(states.states().isEmpty());
    QVERIFY(!states.state(QStringLiteral("центр")));
}

void TestSmallRecords::statesRepeatedNameFindsTheLater()
{
    QVERIFY(QDir().mkpath(Global::levelDataDir(0).path()));
    // The same name appears twice in the file; loading keeps both entries.
    QVERIFY(writeRecordFile(Global::abonentsStatesFilePath(),
                            qCompress(CRecordBytes().i32(2)
                                          .str(QStringLiteral("узел1")).dateTime(T1).dateTime(T1)
                                          .str(QStringLiteral("узел1")).dateTime(T2).dateTime(T2)
                                          .data())));
    CAbonentsStates states;
    QCOMPARE(states.loadData(), QString());
    QCOMPARE(states.states().size(), 2);
    // Lookup by name returns the later of the two entries.
    QCOMPARE(states.state(QStringLiteral("узел1"))->lastAnswer, T2);
    states.setLastQuery(QStringLiteral("узел1"), T3);
    QCOMPARE(states.states().size(), 2);
    // setLastQuery changes only the later entry and adds none; the earlier one keeps T1.
    QCOMPARE(states.states().at(1).lastQuery, T3);
    QCOMPARE(states.states().at(0).lastQuery, T1);
}

void TestSmallRecords::saveFailureIsReturned()
{
    // A folder holding a file occupies the record's path with ".new" appended.
    QVERIFY(QDir().mkpath(Global::autoDeletionFilePath() + QStringLiteral(".new/blocker")));
    CAutoDeletionMessages settings;
    // save returns an error, and no regular file is left at the record's path.
    QVERIFY(!settings.save().isEmpty());
    QVERIFY(!QFileInfo(Global::autoDeletionFilePath()).isFile());
}

QTEST_GUILESS_MAIN(TestSmallRecords)
#include "tst_smallrecords.moc"
