// The directory files: what the transport daemon routes by must load exactly, save
// back unchanged and refuse damaged data without touching what is already loaded.
#include "cabonentsmodel.h"
#include "ctestinstallation.h"
#include "global.h"
#include "crecordbytes.h"

#include <QFile>
#include <QtTest>

namespace {

// The model's message for data it cannot parse, expected by most loadFailure rows.
const QString Damaged = QStringLiteral("Не удалось расшифровать файл");
// Arbitrary channel settings bytes, which must come back exactly after a load.
const QByteArray SettingsA("\x00\xFF\x00\x7F", 4);
const QByteArray SettingsB("\xFF\xFF\x00", 3);

QByteArray i32(qint32 value)
{
    return CRecordBytes().i32(value).data();
}

QByteArray str(const QString& text)
{
    return CRecordBytes().str(text).data();
}

// One abonent record in file order. It holds the name, filtered name, transit name and filtered
// transit name (both null here), the connection type byte, the channel count, and per channel its
// type, enabled flag and settings, followed by the used-channels text.
QByteArray abonentHq()
{
    return CRecordBytes()
        .str(QStringLiteral("Штаб Север")).str(QStringLiteral("штабсевер")).str(QString()).str(QString())
        .i8(0).i32(2)
        .i32(1).boolean(true).byteArray(SettingsA)
        .i32(2).boolean(false).byteArray(SettingsB)
        .str(QStringLiteral("IP, модем"))
        .data();
}

// A through-transit abonent (type byte 1) with no channels and an empty used-channels text.
QByteArray abonentPost()
{
    return CRecordBytes()
        .str(QStringLiteral("Пост 7")).str(QStringLiteral("пост7")).str(QStringLiteral("Штаб Север")).str(QStringLiteral("штабсевер"))
        .i8(1).i32(0)
        .str(QStringLiteral(""))
        .data();
}

// The header holds the version, the own name, the own filtered name and the abonent count.
QByteArray abonentsHeader(qint32 version, qint32 count)
{
    return CRecordBytes().i32(version).str(QStringLiteral("Узел-1")).str(QStringLiteral("узел1")).i32(count).data();
}

QByteArray goldenAbonents()
{
    return abonentsHeader(5, 2) + abonentHq() + abonentPost();
}

// Version 2 with two groups. Север holds Пост 7, a known abonent, and Пропавший, which no abonent
// has. Пустая has zero members.
QByteArray goldenGroups()
{
    return CRecordBytes()
        .i32(2).i32(2)
        .str(QStringLiteral("Север")).str(QStringLiteral("север")).i32(2)
        .str(QStringLiteral("Пост 7")).str(QStringLiteral("пост7"))
        .str(QStringLiteral("Пропавший")).str(QStringLiteral("пропавший"))
        .str(QStringLiteral("Пустая")).str(QStringLiteral("пустая")).i32(0)
        .data();
}

void writeFile(const QString& path, const QByteArray& data)
{
    QVERIFY(writeRecordFile(path, data));
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty bytes.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray replaced(QByteArray data, int at, const QByteArray& with)
{
    // Overwrites with.size() bytes at offset at without changing the length, planting one bad
    // field in otherwise sound data.
    return data.replace(at, with.size(), with);
}

} // namespace

class tst_AbonentsFiles : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void goldenFilesLoadAndSaveBackByteForByte();
    void loadFailure_data();
    void loadFailure();
    void unopenableFileIsNamed();
    void missingFilesAreAnEmptyDirectory();
    void loadingTwiceDoublesAbonents();
    void exportWritesChosenAbonentsOnceInListOrder();
    void exportReportsUnopenableFile();

private:
    std::unique_ptr<CTestInstallation> m_installation;
};

void tst_AbonentsFiles::init()
{
    // Each test gets a fresh installation and reset shared settings, so files written by one test
    // never reach the next.
    m_installation.reset(new CTestInstallation);
    QVERIFY(m_installation->isValid());
    CSettings::resetShared();
}

void tst_AbonentsFiles::cleanup()
{
    m_installation.reset();
}

void tst_AbonentsFiles::goldenFilesLoadAndSaveBackByteForByte()
{
    writeFile(Global::abonentsFilePath(), qCompress(goldenAbonents()));
    writeFile(Global::groupsFilePath(), qCompress(goldenGroups()));
    CAbonentsModel model;
    QCOMPARE(model.loadAbonents(), QString());
    QCOMPARE(model.loadGroups(), QString());

    QCOMPARE(model.ownName(), QStringLiteral("Узел-1"));
    QCOMPARE(model.ownFilteredName(), QStringLiteral("узел1"));
    // The top level holds two abonents followed by two groups.
    QCOMPARE(model.rowCount(), 4);
    const CAbonentsModel::Item* hq = model.item(model.index(0, 0));
    QCOMPARE(hq->type, CAbonentsModel::Abonent);
    QCOMPARE(hq->name, QStringLiteral("Штаб Север"));
    // The null transit name written by abonentHq loads as null.
    QVERIFY(hq->transitName.isNull());
    QCOMPARE(hq->connectionType, CAbonentsModel::Direct);
    QCOMPARE(hq->channels.size(), 2);
    QCOMPARE(hq->channels[0].type, 1);
    QVERIFY(hq->channels[0].enabled);
    QCOMPARE(hq->channels[0].settings, SettingsA);
    QCOMPARE(hq->channels[1].type, 2);
    QVERIFY(!hq->channels[1].enabled);
    QCOMPARE(hq->channels[1].settings, SettingsB);
    QCOMPARE(hq->usedChannels, QStringLiteral("IP, модем"));
    const CAbonentsModel::Item* post = model.item(model.index(1, 0));
    QCOMPARE(post->filteredTransitName, QStringLiteral("штабсевер"));
    QCOMPARE(post->connectionType, CAbonentsModel::ThroughTransit);
    QCOMPARE(model.abonentIndex(QStringLiteral("пост7")), model.index(1, 0));
    const CAbonentsModel::Item* north = model.item(model.index(2, 0));
    QCOMPARE(north->type, CAbonentsModel::Group);
    QCOMPARE(north->children.size(), size_t(2));
    // The known member is found, while Пропавший has no abonent and is marked notFound.
    QVERIFY(!north->children[0]->notFound);
    QVERIFY(north->children[1]->notFound);
    QCOMPARE(model.item(model.index(3, 0))->name, QStringLiteral("Пустая"));

    // Both files are deleted first, so the saves below must create them.
    QFile::remove(Global::abonentsFilePath());
    QFile::remove(Global::groupsFilePath());
    QCOMPARE(model.saveAbonents(), QString());
    QCOMPARE(model.saveGroups(), QString());
    const QByteArray abonents = readFile(Global::abonentsFilePath());
    const QByteArray groups = readFile(Global::groupsFilePath());
    // Both the uncompressed and the compressed bytes must equal the golden data and its qCompress
    // block.
    QCOMPARE(qUncompress(abonents), goldenAbonents());
    QCOMPARE(qUncompress(groups), goldenGroups());
    QCOMPARE(abonents, qCompress(goldenAbonents()));
    QCOMPARE(groups, qCompress(goldenGroups()));
}

void tst_AbonentsFiles::loadFailure_data()
{
    QTest::addColumn<bool>("groups");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("error");

    const QByteArray abonents = goldenAbonents();
    const QByteArray groups = goldenGroups();
    // This header size is the offset of the first abonent's name length.
    const int firstNameLength = abonentsHeader(5, 2).size();
    // Skipping the first abonent's four strings reaches its connection type byte.
    const int hqConnectionType = firstNameLength + str(QStringLiteral("Штаб Север")).size()
        + str(QStringLiteral("штабсевер")).size() + 2 * str(QString()).size();
    // The channel count follows the one-byte connection type.
    const int firstChannelCount = hqConnectionType + 1;
    // This is the offset of the second channel's settings field.
    const int secondSettings = abonents.indexOf(CRecordBytes().byteArray(SettingsB).data());

    QTest::newRow("abonents: not a compressed block") << false << QByteArray("\x00\x00\x00\x10garbage-garbage", 19) << Damaged;
    // A valid compressed body sits behind a replaced 4-byte size header.
    QTest::newRow("abonents: size header beyond any record")
        << false << QByteArray("\x10\x00\x00\x00", 4) + qCompress(abonents).mid(4) << Damaged;
    QTest::newRow("abonents: empty file") << false << QByteArray() << Damaged;
    // A block that decompresses to zero bytes is refused, just like an empty file.
    QTest::newRow("abonents: compressed nothing") << false << qCompress(QByteArray()) << Damaged;
    // A wrong version gets its own message, naming the version found and the one expected.
    QTest::newRow("abonents: version 4") << false << qCompress(replaced(abonents, 0, i32(4)))
                                         << QStringLiteral("Версия файла 4 отличается от ожидаемой 5");
    // Two bytes are too few for the version integer.
    QTest::newRow("abonents: version cut short") << false << qCompress(abonents.left(2)) << Damaged;
    // The data is cut five bytes into the second channel's settings field.
    QTest::newRow("abonents: cut inside channel settings") << false << qCompress(abonents.left(secondSettings + 5))
                                                           << Damaged;
    // The last 4 bytes belong to the post's empty used-channels text.
    QTest::newRow("abonents: last used-channels text missing") << false << qCompress(abonents.left(abonents.size() - 4))
                                                                << Damaged;
    // The header declares three abonents, but only two records follow.
    QTest::newRow("abonents: count beyond data") << false << qCompress(abonentsHeader(5, 3) + abonentHq() + abonentPost())
                                                 << Damaged;
    QTest::newRow("abonents: negative count") << false << qCompress(abonentsHeader(5, -1)) << Damaged;
    QTest::newRow("abonents: negative channel count") << false
                                                      << qCompress(replaced(abonents, firstChannelCount, i32(-2))) << Damaged;
    QTest::newRow("abonents: huge channel count") << false
                                                  << qCompress(replaced(abonents, firstChannelCount, i32(0x7FFFFFFF)))
                                                  << Damaged;
    // Connection type 2 is neither Direct (0) nor ThroughTransit (1), the two values the golden
    // records use.
    QTest::newRow("abonents: unknown connection type") << false << qCompress(replaced(abonents, hqConnectionType, CRecordBytes().i8(2).data()))
                                                       << Damaged;
    // The first name's length is set to 3, which is odd.
    QTest::newRow("abonents: odd string length") << false << qCompress(replaced(abonents, firstNameLength, i32(3)))
                                                 << Damaged;
    QTest::newRow("abonents: string longer than data") << false
                                                       << qCompress(replaced(abonents, firstNameLength, i32(0x7FFFFFFE)))
                                                       << Damaged;

    QTest::newRow("groups: not a compressed block") << true << QByteArray("groups") << Damaged;
    QTest::newRow("groups: version 1") << true << qCompress(replaced(groups, 0, i32(1)))
                                       << QStringLiteral("Версия файла 1 отличается от ожидаемой 2");
    // The data is cut 6 bytes into the filtered name of Пропавший.
    QTest::newRow("groups: cut inside a member") << true << qCompress(groups.left(groups.indexOf(str(QStringLiteral("пропавший"))) + 6))
                                                 << Damaged;
    // The last 4 bytes are the member count of Пустая.
    QTest::newRow("groups: last member count missing") << true << qCompress(groups.left(groups.size() - 4)) << Damaged;
    // A group count of -1 follows a valid version.
    QTest::newRow("groups: negative group count") << true << qCompress(i32(2) + i32(-1)) << Damaged;
    // One group claims a million members, but none are present.
    QTest::newRow("groups: member count beyond data")
        << true << qCompress(i32(2) + i32(1) + str(QStringLiteral("Г")) + str(QStringLiteral("г")) + i32(1000000))
        << Damaged;
}

// A failed load keeps the directory as it was: own name, abonents and groups.
void tst_AbonentsFiles::loadFailure()
{
    QFETCH(bool, groups);
    QFETCH(QByteArray, content);
    QFETCH(QString, error);

    // A good abonents file is loaded first, and the spy starts only after it, so only signals from
    // the failing load are counted.
    writeFile(Global::abonentsFilePath(), qCompress(goldenAbonents()));
    CAbonentsModel model;
    QCOMPARE(model.loadAbonents(), QString());
    QSignalSpy resets(&model, &CAbonentsModel::modelReset);

    QString result;
    if (groups) {
        writeFile(Global::groupsFilePath(), content);
        result = model.loadGroups();
    } else {
        // Damaged abonents data goes to a separate path, so the good default file stays untouched.
        const QString path = m_installation->path(QStringLiteral("damaged.conf"));
        writeFile(path, content);
        result = model.loadAbonents(path);
    }
    QCOMPARE(result, error);
    // Rows, own name and the name index are unchanged, yet exactly one modelReset is still
    // emitted.
    QCOMPARE(model.rowCount(), 2);
    QCOMPARE(model.ownName(), QStringLiteral("Узел-1"));
    QCOMPARE(model.abonentIndex(QStringLiteral("штабсевер")), model.index(0, 0));
    QCOMPARE(resets.count(), 1);
}

void tst_AbonentsFiles::unopenableFileIsNamed()
{
    // A directory at the groups file path makes that path exist but impossible to read as a file.
    QVERIFY(QDir().mkpath(Global::groupsFilePath()));
    const QString folder = m_installation->path(QStringLiteral("folder.conf"));
    QVERIFY(QDir().mkpath(folder));
    CAbonentsModel model;
    QCOMPARE(model.loadAbonents(folder), QStringLiteral("Не удалось открыть файл для чтения %1").arg(folder));
    QCOMPARE(model.loadGroups(), QStringLiteral("Не удалось открыть файл для чтения %1").arg(Global::groupsFilePath()));
}

void tst_AbonentsFiles::missingFilesAreAnEmptyDirectory()
{
    CAbonentsModel model;
    QSignalSpy resets(&model, &CAbonentsModel::modelReset);
    // Absent files load without error, each emits one reset, and neither file is created.
    QCOMPARE(model.loadAbonents(), QString());
    QCOMPARE(model.loadGroups(), QString());
    QCOMPARE(model.rowCount(), 0);
    QVERIFY(model.ownName().isEmpty());
    QCOMPARE(resets.count(), 2);
    QVERIFY(!QFile::exists(Global::abonentsFilePath()));
}

void tst_AbonentsFiles::loadingTwiceDoublesAbonents()
{
    writeFile(Global::abonentsFilePath(), qCompress(goldenAbonents()));
    CAbonentsModel model;
    // The second load appends rather than replaces. That gives four rows, and the index answers
    // with the second copies at rows 2 and 3.
    QCOMPARE(model.loadAbonents(), QString());
    QCOMPARE(model.loadAbonents(), QString());
    QCOMPARE(model.rowCount(), 4);
    QCOMPARE(model.abonentIndex(QStringLiteral("штабсевер")), model.index(2, 0));
    QCOMPARE(model.abonentIndex(QStringLiteral("пост7")), model.index(3, 0));
}

// A view's selection holds every row once per column; the export must not double them.
void tst_AbonentsFiles::exportWritesChosenAbonentsOnceInListOrder()
{
    writeFile(Global::abonentsFilePath(), qCompress(goldenAbonents()));
    CAbonentsModel model;
    QCOMPARE(model.loadAbonents(), QString());
    // An empty group is added at row 2.
    const QModelIndex group = model.addGroup();
    const QString path = m_installation->path(QStringLiteral("export/abonents.exp"));
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    // A 4096-byte file already at the path must be replaced entirely, leaving none of its bytes
    // behind.
    writeFile(path, QByteArray(4096, 'x'));

    // The list names row 1 in two columns, the group, row 0 and an invalid index. The export
    // writes Пост 7 and then Штаб Север, each once, and skips the group and the invalid index.
    const QModelIndexList indexes { model.index(1, 1), model.index(1, 0), group, model.index(0, 0), QModelIndex() };
    QCOMPARE(model.exportAbonents(path, indexes), QString());
    const QByteArray exported = readFile(path);
    // The exported block holds version 5, a null own name and null filtered name, the count 2, and
    // then the records in list order.
    QCOMPARE(qUncompress(exported), i32(5) + str(QString()) + str(QString()) + i32(2) + abonentPost() + abonentHq());
    // The exported file must not be writable by others.
    QVERIFY(!(QFile::permissions(path) & QFile::WriteOther));
}

void tst_AbonentsFiles::exportReportsUnopenableFile()
{
    const QString folder = m_installation->path(QStringLiteral("folder.exp"));
    QVERIFY(QDir().mkpath(folder));
    CAbonentsModel model;
    // Opening a directory for writing fails. Only the start of the message, which names the path,
    // is fixed; the text after it is not checked.
    const QString error = model.exportAbonents(folder, {});
    QVERIFY2(error.startsWith(QStringLiteral("Не удалось открыть файл '%1' для записи. ").arg(folder)), qPrintable(error));
}

QTEST_GUILESS_MAIN(tst_AbonentsFiles)
#include "tst_abonentsfiles.moc"
