// Guards the records kept in the relay's own folder of run/: abonent keys and abonent
// releases are read and written there only (no level's tree), the file is the folder
// owner's alone, and a record that cannot be read holds every abonent back. The mark
// of an orderly stop is taken once, and only its own bytes count.
#include "cabonentkeys.h"
#include "cabonentreleases.h"
#include "ccleanstop.h"
#include "ctransportjournals.h"
#include "crelayrecord.h"
#include "ctestinstallation.h"

#include <QFile>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

class tst_RelayRecords : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void keysAreTheRelaysAlone();
    void unreadableRecordHoldsBack_data();
    void unreadableRecordHoldsBack();
    void keyFileText_data();
    void keyFileText();
    void cleanStopIsTakenOnce_data();
    void cleanStopIsTakenOnce();

private:
    std::unique_ptr<CTestInstallation> m_installation;
};

void tst_RelayRecords::init()
{
    m_installation = std::make_unique<CTestInstallation>();
}

void tst_RelayRecords::cleanup()
{
    CTransportJournals::deleteInstance();
    m_installation.reset();
}

// Root sets keys for the relay's account: the file is that account's, 0600, in the
// relay's folder, and a key removed is gone at the next read.
void tst_RelayRecords::keysAreTheRelaysAlone()
{
    if (geteuid() != 0)
        QSKIP("needs root to give the relay's folder to an account");
    const QString folder = m_installation->path("run/ormixRelay");
    QCOMPARE(CAbonentKeys::filePath(), folder + "/abonents.keys");
    QVERIFY(m_installation->layOut("run/ormixRelay", 65534, 65534, 0700));
    const QByteArray first = CAbonentKeys::newKey();
    const QByteArray second = CAbonentKeys::newKey();
    QCOMPARE(first.size(), int(CAbonentKeys::KeyBytes));
    QVERIFY(first != second);
    QCOMPARE(CAbonentKeys::set("hq", first), QString());
    QCOMPARE(CAbonentKeys::set("north", second), QString());
    struct stat info {};
    QCOMPARE(::lstat(QFile::encodeName(CAbonentKeys::filePath()).constData(), &info), 0);
    QCOMPARE(info.st_uid, uid_t(65534));
    QCOMPARE(info.st_mode & 07777, mode_t(0600));
    QHash<QString, QByteArray> keys;
    QString error;
    QVERIFY2(CAbonentKeys::read(&keys, &error), qPrintable(error));
    QCOMPARE(keys, (QHash<QString, QByteArray>{ { "hq", first }, { "north", second } }));

    QCOMPARE(CAbonentKeys::set("hq", QByteArray()), QString());
    QVERIFY(CAbonentKeys::read(&keys, &error));
    QCOMPARE(keys.keys(), QStringList{ "north" });
    QCOMPARE(CAbonentKeys::set("north", QByteArray()), QString());
    QVERIFY(!QFile::exists(CAbonentKeys::filePath()));
    // Nothing of either record in a level's tree.
    QCOMPARE(CAbonentReleases::setVerified("hq", CAbonentReleases::CheckingRelease), QString());
    QVERIFY(CAbonentReleases::filePath().startsWith(folder + "/"));
    QVERIFY(!QFile::exists(m_installation->path("data/0/abonents.releases")));
}

void tst_RelayRecords::unreadableRecordHoldsBack_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("damaged bytes") << "damaged";
    QTest::newRow("another version") << "version";
    QTest::newRow("a link in its place") << "link";
    QTest::newRow("the folder open to its group") << "group";
}

// A record that cannot be read is said, takes no abonent for unknown nor for keyless,
// and is not written over: root removes it.
void tst_RelayRecords::unreadableRecordHoldsBack()
{
    QFETCH(QString, fault);

    QCOMPARE(CAbonentKeys::set("hq", CAbonentKeys::newKey()), QString());
    QCOMPARE(CAbonentReleases::setVerified("north", CAbonentReleases::PreviousRelease), QString());
    for (const QString& path : { CAbonentKeys::filePath(), CAbonentReleases::filePath() }) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        if (fault == "damaged")
            bytes.chop(3);
        else if (fault == "version")
            bytes[7] = char(bytes.at(7) + 1);
        QVERIFY(file.seek(0) && file.resize(0) && file.write(bytes) == bytes.size());
        file.close();
        if (fault == "link") {
            QVERIFY(QFile::rename(path, path + ".real"));
            QVERIFY(QFile::link(path + ".real", path));
        }
    }
    if (fault == "group")
        QVERIFY(m_installation->layOut("run/ormixRelay", 0, 0, 0750));

    QHash<QString, QByteArray> keys;
    QString error;
    QVERIFY(!CAbonentKeys::read(&keys, &error));
    QVERIFY(keys.isEmpty());
    QVERIFY(!error.isEmpty());
    error.clear();
    QCOMPARE(CAbonentReleases::verified("west", &error), int(CAbonentReleases::CheckingRelease));
    QVERIFY(!error.isEmpty());
    QVERIFY(!CAbonentReleases::setVerified("west", CAbonentReleases::CheckingRelease).isEmpty());
    QVERIFY(!CAbonentKeys::set("west", CAbonentKeys::newKey()).isEmpty());
}

void tst_RelayRecords::keyFileText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("keySize");
    const QByteArray key = CAbonentKeys::newKey();
    QTest::newRow("as written") << CAbonentKeys::keyFileText(key) << 32;
    QTest::newRow("upper case, spaces around") << "  " + key.toHex().toUpper() + " \r\n" << 32;
    QTest::newRow("64 bytes") << QByteArray(128, 'a') << 64;
    QTest::newRow("too short") << key.left(31).toHex() << 0;
    QTest::newRow("too long") << QByteArray(130, 'a') << 0;
    QTest::newRow("odd digits") << key.toHex() + "a" << 0;
    QTest::newRow("not hex") << key.toHex().replace(10, 1, "g") << 0;
    QTest::newRow("empty") << QByteArray() << 0;
}

void tst_RelayRecords::keyFileText()
{
    QFETCH(QByteArray, text);
    QFETCH(int, keySize);
    QCOMPARE(CAbonentKeys::keyFromFileText(text).size(), keySize);
}

void tst_RelayRecords::cleanStopIsTakenOnce_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("clean");
    QTest::newRow("the mark") << QByteArray() << true;
    QTest::newRow("other bytes") << QByteArray("dirty") << false;
    QTest::newRow("too long") << QByteArray(64, 'c') << false;
}

void tst_RelayRecords::cleanStopIsTakenOnce()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, clean);
    QVERIFY(!CCleanStop::take()); // no mark: a first start, or one after a loss
    QVERIFY(CCleanStop::mark(*CTransportJournals::instance()));
    const QString path = CRelayRecord::path("clean.stop");
    QVERIFY(QFile::exists(path));
    if (!content.isEmpty())
        QCOMPARE(CRelayRecord::write("clean.stop", content), QString());
    QCOMPARE(CCleanStop::take(), clean);
    QVERIFY(!QFile::exists(path));
    QVERIFY(!CCleanStop::take());
}

QTEST_GUILESS_MAIN(tst_RelayRecords)
#include "tst_relayrecords.moc"
