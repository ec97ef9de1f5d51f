// Guards the key-exchange digest: SHA3-512 of the data followed by the salt, every
// byte XOR-ed with the mask first, with the key taken from the installation's file.
#include "cipckey.h"
#include "cipcprotocol.h"
#include "ctestinstallation.h"

#include <QCryptographicHash>
#include <QFile>
#include <QtTest>

// Each row checks CIpcProtocol::protectHash against a digest computed without that code: fixed hex
// answers in knownAnswer, and a SHA3-512 rebuilt in place in matchesIndependentDigest.
class tst_IpcProtectHash : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void knownAnswer_data();
    void knownAnswer();
    void matchesIndependentDigest_data();
    void matchesIndependentDigest();

private:
    // The installation stays alive for the whole run, so every protectHash call uses the key file
    // that initTestCase writes into it.
    CTestInstallation m_tree;
};

namespace {

const QByteArray Salt("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!#$%&()*+,-./");
const char Mask = char(0xa7);

} // namespace

// The key file must exist with this salt and mask before the first digest is asked for.
void tst_IpcProtectHash::initTestCase()
{
    QFile file(CIpcKey::filePath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("salt=" + Salt + "\nmask=a7\n");
}

void tst_IpcProtectHash::knownAnswer_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("digest");

    // Computed apart from Qt, with Python's hashlib.sha3_512.
    QTest::newRow("text challenge") << QByteArray("ormix challenge")
                                    << QByteArray("59df20fd2b495389325c69822e1109406d73652311b55d145d7db89d51461e82"
                                                  "8e6117e05682d64163262100d751f36ea5f5ca9229486dfc6e79de7e10ce7fdd");
    QTest::newRow("empty challenge") << QByteArray()
                                     << QByteArray("91a7350252ebfc193bffd6f45617891e56a6ac871d8a2bd273f4fdaa07a76fb7"
                                                   "48507e1809d1a586a18bf964caaee4a21a2dc5486f741b5b8d90bdfc848fb8f9");
}

void tst_IpcProtectHash::knownAnswer()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, digest);
    // Comparing in hex makes a failing row print readable digests.
    QCOMPARE(CIpcProtocol::protectHash(data).toHex(), digest);
}

void tst_IpcProtectHash::matchesIndependentDigest_data()
{
    QTest::addColumn<QByteArray>("data");

    QByteArray everyByte;
    for (int value = 0; value < 256; ++value)
        everyByte.append(char(value));
    QTest::newRow("every byte value") << everyByte;
    QTest::newRow("64-byte challenge") << everyByte.mid(100, 64);
    // Three bytes equal to the mask become three zero bytes once XOR-ed, so this row covers a data
    // part that is all zero after masking.
    QTest::newRow("mask byte itself") << QByteArray(3, Mask);
}

void tst_IpcProtectHash::matchesIndependentDigest()
{
    QFETCH(QByteArray, data);
    // The salt is appended before masking, so every byte of data and salt is XOR-ed, not the data
    // alone.
    QByteArray input = data + Salt;
    for (int i = 0; i < input.size(); ++i)
        input[i] = char(input.at(i) ^ Mask);

    const QByteArray digest = CIpcProtocol::protectHash(data);
    // SHA3-512 yields 64 bytes, so any other size means another hash or a truncated result.
    QCOMPARE(digest.size(), 64);
    QCOMPARE(digest.toHex(), QCryptographicHash::hash(input, QCryptographicHash::Sha3_512).toHex());
}

QTEST_GUILESS_MAIN(tst_IpcProtectHash)
#include "tst_ipcprotecthash.moc"
