// Guards the name watch kept from one open to the next: a change of a name is seen in the
// folder watched now, whatever folder was watched before, a removed one too whose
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
    QTest::addColumn<QString>("before");
    QTest::newRow("the same folder watched before") << "same";
    QTest::newRow("another folder watched before") << "other";
    QTest::newRow("a folder watched and removed, the new one at its descriptor and inode") << "removed";
}

void tst_NameWatch::changeSeenInTheFolderWatched()
{
    QFETCH(QString, before);
    QTemporaryDir base;
    QVERIFY(base.isValid());
    const QByteArray first = QFile::encodeName(base.filePath(QStringLiteral("first")));
    QVERIFY(makeFolder(first));
    const int watchedFirst = openFolder(first);
    QVERIFY(watchedFirst >= 0);
    Platform::NameWatch& watch = Platform::NameWatch::instance();
    const std::lock_guard<std::mutex> turn(watch.turn());
    QVERIFY(watch.watch(watchedFirst));

    QByteArray folder = first;
    int fd = watchedFirst;
    if (before == QLatin1String("other")) {
        folder = QFile::encodeName(base.filePath(QStringLiteral("second")));
        QVERIFY(makeFolder(folder));
        fd = openFolder(folder);
    } else if (before == QLatin1String("removed")) {
        const ino_t inode = inodeOf(first);
        ::close(watchedFirst);
        QVERIFY(::unlink((first + "/name").constData()) == 0 && ::rmdir(first.constData()) == 0);
        QVERIFY(makeFolderAgain(first, inode));
        fd = openFolder(first);
        QCOMPARE(fd, watchedFirst);
    }
    QVERIFY(watch.watch(fd));
    QVERIFY(!watch.changed("name"));
    QVERIFY(::rename((folder + "/name").constData(), (folder + "/moved").constData()) == 0);
    QVERIFY(watch.changed("name"));
    ::close(fd);
    if (fd != watchedFirst)
        ::close(watchedFirst);
}

QTEST_GUILESS_MAIN(tst_NameWatch)
#include "tst_namewatch.moc"
