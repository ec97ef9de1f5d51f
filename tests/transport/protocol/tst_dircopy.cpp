// Guards the block-by-block folder copy that moves received messages between the input
// and transit folders: hidden files and sub-folders come along, nothing is left behind
// by an abandoned or failed copy, and a file that vanishes ends the copy with an error.
#include "cdircopy.h"
#include "csettings.h"
#include "ctestinstallation.h"

#include <QtTest>

#include <cerrno>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <memory>

namespace {

void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class tst_DirCopy : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void copiesTreeBlockByBlock();
    void abortRemovesDestination();
    void vanishedFileEndsWithError();
    void fullDeviceGivesSystemReason();
    void plantedEntriesAreNeverFollowed();
    void copyInOneCall();

private:
    QString source() const { return m_installation->path("source"); }
    QString destination() const { return m_installation->path("destination"); }

    std::unique_ptr<CTestInstallation> m_installation;
    QByteArray m_big;
};

void tst_DirCopy::init()
{
    m_installation = std::make_unique<CTestInstallation>();
    CSettings::resetShared();
    m_installation->writeSetting("Details/copyBlockSizeKb", 1);
    m_installation->writeSetting("Details/copySleep", 1);
    m_big = QByteArray(5000, '\0');
    for (int i = 0; i < m_big.size(); ++i)
        m_big[i] = char(i * 7);
    writeFile(source() + "/message.info", "record");
    writeFile(source() + "/.hidden", "hidden");
    writeFile(source() + "/files/a.bin", m_big);
    writeFile(source() + "/files/empty", QByteArray());
}

void tst_DirCopy::cleanup()
{
    m_installation.reset();
}

void tst_DirCopy::copiesTreeBlockByBlock()
{
    CDirCopy copier;
    copier.start(source(), destination());
    QVERIFY(copier.isActive());
    QVERIFY(QFileInfo(destination() + "/files").isDir());
    int ticks = 0;
    while (copier.isActive() && ticks < 100) {
        copier.copyTick();
        ++ticks;
    }
    QVERIFY(!copier.isActive());
    QCOMPARE(copier.errorText(), QString());
    QVERIFY(ticks >= 5 + 3); // 5 blocks of the big file, one tick for each small one
    QCOMPARE(readFile(destination() + "/message.info"), QByteArray("record"));
    QCOMPARE(readFile(destination() + "/.hidden"), QByteArray("hidden"));
    QCOMPARE(readFile(destination() + "/files/a.bin"), m_big);
    QCOMPARE(readFile(destination() + "/files/empty"), QByteArray());
}

void tst_DirCopy::abortRemovesDestination()
{
    {
        CDirCopy copier;
        copier.start(source(), destination());
        copier.copyTick();
        copier.abort();
        QVERIFY(!copier.isActive());
        QVERIFY(!QFileInfo::exists(destination()));
        copier.start(source(), destination());
        copier.copyTick();
    }
    // Destroying an unfinished copier abandons it too.
    QVERIFY(!QFileInfo::exists(destination()));
    QCOMPARE(readFile(source() + "/files/a.bin"), m_big);
}

void tst_DirCopy::vanishedFileEndsWithError()
{
    CDirCopy copier;
    copier.start(source(), destination());
    QVERIFY(QFile::remove(source() + "/files/a.bin"));
    for (int ticks = 0; copier.isActive() && ticks < 100; ++ticks)
        copier.copyTick();
    QVERIFY(!copier.isActive());
    QVERIFY2(copier.errorText().startsWith("Не удалось открыть для чтения файл"), qPrintable(copier.errorText()));
    QVERIFY(!QFileInfo::exists(destination()));
}

// A volume too small for the copy fails a write with ENOSPC, as a full disk does: the
// test process mounts one in a mount namespace of its own (three pages: the two small
// files and the first page of the big one).
void tst_DirCopy::fullDeviceGivesSystemReason()
{
    const QString small = m_installation->path("small");
    QVERIFY(QDir().mkpath(small));
    const QByteArray mountPoint = QFile::encodeName(small);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || ::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, "size=12k") != 0)
        QSKIP("no private mount of a small volume here");
    const QString target = small + "/copy";
    CDirCopy copier;
    copier.start(source(), target);
    for (int ticks = 0; copier.isActive() && ticks < 100; ++ticks)
        copier.copyTick();
    QVERIFY(!copier.isActive());
    const QString expected = QStringLiteral("Не удалось записать данные в файл '%1'. %2.")
                                 .arg(target + "/files/a.bin", qt_error_string(ENOSPC));
    QCOMPARE(copier.errorText(), expected);
    QVERIFY(!QFileInfo::exists(target));
    ::umount2(mountPoint.constData(), MNT_DETACH);
}

// What stands in the source is looked at, never followed: a link to a file or a folder
// outside is not copied, nor is what it leads to, and a pipe is neither copied nor
// waited on. A link planted at a name of the copy is not written through.
void tst_DirCopy::plantedEntriesAreNeverFollowed()
{
    const QString outside = m_installation->path("outside");
    writeFile(outside + "/secret", "secret");
    QVERIFY(QFile::link(outside + "/secret", source() + "/files/linked"));
    QVERIFY(QFile::link(outside, source() + "/folder"));
    QVERIFY(::mkfifo(QFile::encodeName(source() + "/files/pipe").constData(), 0600) == 0);
    QCOMPARE(CDirCopy::copy(source(), destination()), QString());
    QCOMPARE(readFile(destination() + "/files/a.bin"), m_big);
    for (const char* name : { "/files/linked", "/folder", "/files/pipe" })
        QVERIFY2(!QFileInfo::exists(destination() + name) && !QFileInfo(destination() + name).isSymLink(), name);

    const QString again = m_installation->path("again");
    QVERIFY(QDir().mkpath(again + "/files"));
    QVERIFY(QFile::link(outside + "/secret", again + "/files/a.bin"));
    CDirCopy copier;
    copier.start(source(), again);
    for (int ticks = 0; copier.isActive() && ticks < 100; ++ticks)
        copier.copyTick();
    QVERIFY(copier.errorText().startsWith(QStringLiteral("Не удалось открыть для записи файл")));
    QCOMPARE(readFile(outside + "/secret"), QByteArray("secret"));
}

void tst_DirCopy::copyInOneCall()
{
    QCOMPARE(CDirCopy::copy(source(), destination()), QString());
    QCOMPARE(readFile(destination() + "/files/a.bin"), m_big);
    QCOMPARE(readFile(destination() + "/.hidden"), QByteArray("hidden"));
}

QTEST_GUILESS_MAIN(tst_DirCopy)
#include "tst_dircopy.moc"
