// Guards the name watches kept from one open to the next: a change of a name is seen in
// the folder watched now, whatever folders were watched before, a removed one too whose
// descriptor number, and on most file systems its inode number, the new one has.

#include "namewatch.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace {

bool makeFile(const QByteArray& path)
{
    QFile file(QFile::decodeName(path));
    return file.open(QIODevice::WriteOnly);
}

// A folder with one file, "name", in it.
bool makeFolder(const QByteArray& path)
{
    return ::mkdir(path.constData(), 0755) == 0 && makeFile(path + "/name");
}

int openFolder(const QByteArray& path)
{
    return ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

ino_t inodeOf(const QByteArray& path)
{
    struct stat info {};
    return ::stat(path.constData(), &info) == 0 ? info.st_ino : 0;
}

// Makes the folder anew, at the inode number it had where the file system gives that
// number again soon (the kernel frees an inode a watch held a little after its removal).
bool makeFolderAgain(const QByteArray& path, ino_t inode)
{
    const auto madeAtThatInode = [&]() {
        if (::mkdir(path.constData(), 0755) != 0)
            return false;
        if (inodeOf(path) == inode)
            return true;
        ::rmdir(path.constData());
        return false;
    };
    if (!QTest::qWaitFor(madeAtThatInode, 2000) && ::mkdir(path.constData(), 0755) != 0)
        return false;
    return makeFile(path + "/name");
}

} // namespace

class tst_NameWatch : public QObject
{
    Q_OBJECT

private slots:
    void changeSeenInTheFolderWatched_data();
    void changeSeenInTheFolderWatched();
};

void tst_NameWatch::changeSeenInTheFolderWatched_data()
{
    QTest::addColumn<QList<int>>("before"); // the folders watched before, in turn
    QTest::addColumn<bool>("remade");       // folder 0 removed and made again then
    QTest::addColumn<int>("folder");        // the folder watched and changed
    const int kept = Platform::NameWatch::MaxWatches;
    QList<int> others;
    for (int i = 1; i <= kept; ++i)
        others << i;
    QTest::newRow("the same folder watched before") << QList<int> { 0 } << false << 0;
    QTest::newRow("another folder watched before") << QList<int> { 0 } << false << 1;
    QTest::newRow("the folder watched before another") << QList<int> { 0, 1 } << false << 0;
    QTest::newRow("the folder watched before as many others as watches are kept") << QList<int> { 0 } + others << false << 0;
    QTest::newRow("a folder watched and removed, the new one at its descriptor and inode") << QList<int> { 0 } << true << 0;
    QTest::newRow("a folder watched before another and removed, the new one at its inode") << QList<int> { 0, 1 } << true << 0;
}

void tst_NameWatch::changeSeenInTheFolderWatched()
{
    QFETCH(QList<int>, before);
    QFETCH(bool, remade);
    QFETCH(int, folder);
    QTemporaryDir base;
    QVERIFY(base.isValid());
    // Folder 0 alone in a folder of its own, where a file system that gives an inode
    // number again soonest gives it.
    QVERIFY(QDir(base.path()).mkdir(QStringLiteral("zero")) && QDir(base.path()).mkdir(QStringLiteral("others")));
    QList<QByteArray> paths;
    QList<int> fds;
    for (int i = 0; i <= Platform::NameWatch::MaxWatches; ++i) {
        paths << QFile::encodeName(base.filePath(QStringLiteral("%1/folder%2").arg(i == 0 ? "zero" : "others").arg(i)));
        QVERIFY(makeFolder(paths.last()));
        fds << openFolder(paths.last());
        QVERIFY(fds.last() >= 0);
    }
    Platform::NameWatch& watch = Platform::NameWatch::instance();
    const std::lock_guard<std::mutex> turn(watch.turn());
    for (const int watched : before)
        QVERIFY(watch.watch(fds.at(watched)));
    if (remade) {
        const ino_t inode = inodeOf(paths.first());
        ::close(fds.first());
        QVERIFY(::unlink((paths.first() + "/name").constData()) == 0 && ::rmdir(paths.first().constData()) == 0);
        QVERIFY(makeFolderAgain(paths.first(), inode));
        const int fd = openFolder(paths.first());
        QCOMPARE(fd, fds.first());
    }

    QVERIFY(watch.watch(fds.at(folder)));
    QVERIFY(!watch.changed("name"));
    QVERIFY(::rename((paths.at(folder) + "/name").constData(), (paths.at(folder) + "/moved").constData()) == 0);
    QVERIFY(watch.changed("name"));
    for (const int fd : qAsConst(fds))
        ::close(fd);
}

QTEST_GUILESS_MAIN(tst_NameWatch)
#include "tst_namewatch.moc"
