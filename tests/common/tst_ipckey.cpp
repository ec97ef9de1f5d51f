// Guards the key of the local IPC protocols: made once with random values and
// private permissions, read back by every process; without a valid file a process has
// no key at all, and says once, in one line, that setup must run as root.
#include "cipckey.h"
#include "cipcprotocol.h"
#include "cnewfilewatch.h"
#include "ctestinstallation.h"
#include "requireroot.h"
#include "undersanitizer.h"

#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <sys/stat.h>

class tst_IpcKey : public QObject
{
    Q_OBJECT

private slots:
    void freshTreeGetsPrivateRandomKey();
    void keyIsNeverOpenToOthersWhileMade();
    void handWrittenKeyIsRead_data();
    void handWrittenKeyIsRead();
    void brokenKeyFileIsRefused_data();
    void brokenKeyFileIsRefused();
    void unwritableSettingsFolderIsRefused();
    void processWithoutKeyAnswersNothing();
    void keyWithoutUnnamedFilesIsWholeAfterAKill_data();
    void keyWithoutUnnamedFilesIsWholeAfterAKill();

private:
    static const QByteArray Salt;
};

const QByteArray tst_IpcKey::Salt("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!#$%&()*+,-./");

namespace {

const QString Advice = QStringLiteral("Запустите ormixClient setup от имени root");

CIpcKey readOrCreate()
{
    CIpcKey key;
    const QString refusal = CIpcKey::readOrCreate(&key);
    if (!refusal.isEmpty())
        qWarning("%s", qPrintable(refusal));
    return key;
}

void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), qint64(content.size()));
}

} // namespace

void tst_IpcKey::freshTreeGetsPrivateRandomKey()
{
    // With no umask to help, the key must still never be readable by others.
    const mode_t oldMask = ::umask(0);
    CTestInstallation first;
    const CIpcKey made = readOrCreate();
    CTestInstallation second;
    const CIpcKey other = readOrCreate();
    ::umask(oldMask);

    first.activate();
    const QFileInfo info(CIpcKey::filePath());
    QVERIFY(info.isFile());
    QCOMPARE(int(info.permissions()), 0x6640);
    QCOMPARE(info.dir().entryList(QDir::Files), QStringList({ "ipc.key" }));

    QFile file(info.filePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    CIpcKey stored;
    QCOMPARE(CIpcKey::fromText(file.readAll(), &stored), QString());
    QVERIFY(stored == made);
    QCOMPARE(made.salt().size(), CIpcKey::SaltSize);
    for (const char c : made.salt())
        QVERIFY2(c >= '!' && c <= '~', made.salt().constData());

    QVERIFY(readOrCreate() == made);
    QVERIFY(made != CIpcKey());
    QVERIFY(other != made);
    QVERIFY(!first.logText().contains(Advice));
}

void tst_IpcKey::keyIsNeverOpenToOthersWhileMade()
{
    // A file made with the umask's mode and narrowed afterwards can be opened by
    // another account in between, and read through once the key is in it.
    const mode_t oldMask = ::umask(0);
    QList<uint> modes;
    for (int round = 0; round < 50; ++round) {
        CTestInstallation tree;
        CNewFileWatch watch(tree.path(QStringLiteral("settings")));
        if (watch.isValid())
            modes += watch.modesWhile([] { readOrCreate(); });
    }
    ::umask(oldMask);
    QVERIFY(!modes.isEmpty());
    for (const uint mode : qAsConst(modes))
        QVERIFY2(!(mode & S_IRWXO), qPrintable(QString::number(mode, 8)));
}

void tst_IpcKey::handWrittenKeyIsRead_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("mask");

    QTest::newRow("LF lines") << "salt=" + Salt + "\nmask=a7\n" << 0xa7;
    QTest::newRow("CR LF lines, comment, mask first") << "# key\r\nmask=00\r\n\r\nsalt=" + Salt + "\r\n" << 0x00;
    QTest::newRow("upper-case mask, no final newline") << "salt=" + Salt + "\nmask=FF" << 0xff;
}

void tst_IpcKey::handWrittenKeyIsRead()
{
    QFETCH(QByteArray, text);
    QFETCH(int, mask);
    CTestInstallation tree;
    writeFile(CIpcKey::filePath(), text);

    const CIpcKey key = readOrCreate();
    QCOMPARE(key.salt(), Salt);
    QCOMPARE(int(key.mask()), mask);
}

void tst_IpcKey::brokenKeyFileIsRefused_data()
{
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("salt one short") << "salt=" + Salt.left(74) + "\nmask=a7\n";
    QTest::newRow("salt one long") << "salt=" + Salt + "x\nmask=a7\n";
    QTest::newRow("salt with a blank") << "salt=" + Salt.left(74) + " \nmask=a7\n";
    QTest::newRow("salt with a byte above ASCII") << "salt=" + Salt.left(74) + "\xe9\nmask=a7\n";
    QTest::newRow("mask of one digit") << "salt=" + Salt + "\nmask=7\n";
    QTest::newRow("mask with a sign") << "salt=" + Salt + "\nmask=+7\n";
    QTest::newRow("mask not hexadecimal") << "salt=" + Salt + "\nmask=g0\n";
    QTest::newRow("no mask line") << "salt=" + Salt + "\n";
    QTest::newRow("empty file") << QByteArray();
}

void tst_IpcKey::brokenKeyFileIsRefused()
{
    QFETCH(QByteArray, text);
    CTestInstallation tree;
    writeFile(CIpcKey::filePath(), text);

    CIpcKey key;
    const QString refusal = CIpcKey::readOrCreate(&key);
    QVERIFY2(refusal.startsWith(QStringLiteral("Не удалось прочитать ключ локального IPC из файла %1: ").arg(CIpcKey::filePath()))
                 && refusal.endsWith(Advice) && !refusal.contains(QLatin1Char('\n')),
             qPrintable(refusal));
    QVERIFY(key == CIpcKey());
    // A broken key is the operator's to mend; it is not silently replaced.
    QFile file(CIpcKey::filePath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), text);
}

void tst_IpcKey::unwritableSettingsFolderIsRefused()
{
    CTestInstallation tree;
    QVERIFY(QDir(tree.path("settings")).removeRecursively());
    writeFile(tree.path("settings"), "not a folder");

    CIpcKey key;
    QVERIFY(CIpcKey::readOrCreate(&key).endsWith(Advice));
}

// The process's key is had once: a process without it answers no challenge and logs
// why once.
void tst_IpcKey::processWithoutKeyAnswersNothing()
{
    CTestInstallation tree;
    QVERIFY(QDir().mkpath(CIpcKey::filePath())); // a folder where the file belongs

    for (int i = 0; i < 3; ++i) {
        QString refusal;
        QVERIFY(!CIpcKey::shared(&refusal));
        QVERIFY(refusal.endsWith(Advice));
        QCOMPARE(CIpcProtocol::protectHash("challenge"), QByteArray());
    }
    QCOMPARE(tree.logText().count(Advice), 1);
}

void tst_IpcKey::keyWithoutUnnamedFilesIsWholeAfterAKill_data()
{
    // The first call of that kind (":when=N": the Nth) on the settings folder, the key
    // or its staged name, and the step it guards.
    QTest::addColumn<QString>("killedAt");
    QTest::newRow("write: the key is written under its staged name") << QStringLiteral("write");
    QTest::newRow("fchown: its group is set before it is named") << QStringLiteral("fchown");
    QTest::newRow("fchmod: its mode is set before it is named") << QStringLiteral("fchmod");
    QTest::newRow("linkat: a staged key left whole is made again") << QStringLiteral("linkat");
    QTest::newRow("unlinkat of the staged name: a key left with two names loses the staged one")
        << QStringLiteral("unlinkat:when=3");
}

// On a file system without unnamed files, a root process killed at any step of making
// the key leaves no key or a whole one, and the next one has a key.
void tst_IpcKey::keyWithoutUnnamedFilesIsWholeAfterAKill()
{
    QFETCH(QString, killedAt);
    REQUIRE_ROOT("Only root makes the key; run the tests as root.", "Needs root to make the key.");
    if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty() || UnderAddressSanitizer)
        QSKIP("needs strace, and a build without a sanitizer to preload into");
    CTestInstallation tree;
    const QStringList probe { QStringLiteral(FOUNDATION_PROBE), tree.binDir(), QStringLiteral("key") };
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(NO_TMPFILE_SHIM));
    QProcess killed;
    killed.setProcessEnvironment(environment);
    const QString call = killedAt.section(QLatin1Char(':'), 0, 0);
    const QString when = killedAt.contains(QLatin1Char(':')) ? killedAt.section(QLatin1Char(':'), 1) : QStringLiteral("when=1");
    // Only the key's own calls count: what the loader and the probe do elsewhere is
    // passed over.
    const QString settings = tree.path(QStringLiteral("settings"));
    killed.start(QStringLiteral("strace"), QStringList { "-f", "-qq", "-o", "/dev/null", "-P", settings, "-P", CIpcKey::filePath(),
                                                        "-P", CIpcKey::filePath() + QStringLiteral(".new"), "-e", "trace=" + call,
                                                        "-e", QStringLiteral("inject=%1:signal=KILL:%2").arg(call, when) }
                                               + probe);
    QVERIFY(killed.waitForFinished(30000));
    QVERIFY2(killed.exitCode() != 0, killed.readAllStandardOutput().constData());

    QFile key(CIpcKey::filePath());
    QByteArray left;
    if (key.exists()) {
        QVERIFY(key.open(QIODevice::ReadOnly));
        left = key.readAll();
        key.close();
        CIpcKey read;
        QCOMPARE(CIpcKey::fromText(left, &read), QString());
        QCOMPARE(int(QFileInfo(key).permissions()), 0x6640);
    }
    QProcess next;
    next.setProcessEnvironment(environment);
    next.start(probe.first(), probe.mid(1));
    QVERIFY(next.waitForFinished(30000));
    QVERIFY2(next.exitCode() == 0, next.readAllStandardOutput().constData());
    QVERIFY(key.open(QIODevice::ReadOnly));
    const QByteArray made = key.readAll();
    QVERIFY(left.isEmpty() || made == left);
    QCOMPARE(QDir(tree.path("settings")).entryList(QDir::Files), QStringList({ "ipc.key" }));
}

QTEST_GUILESS_MAIN(tst_IpcKey)
#include "tst_ipckey.moc"
