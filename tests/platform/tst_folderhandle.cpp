// Guards the folder handle against what another account may put at a name in a folder
// it writes: every operation on every such entry either takes the entry itself or says
// why not, in the words of the log, and nothing outside the folder is changed or
// followed.

#include "folderhandle.h"
#include "requireroot.h"
#include "useraccount.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>
#include <thread>

namespace {

using Expected = Platform::FolderHandle::Expected;

const uid_t Stranger = 65534;

const QString Link = QStringLiteral("на его месте символьная ссылка");
const QString Kind = QStringLiteral("это не обычный файл");
const QString Names = QStringLiteral("у файла есть другие имена (жесткие ссылки)");
const QString Foreign = QStringLiteral("владелец файла не может писать в его каталог");
const QString NotMine = QStringLiteral("not mine"); // the stranger's file opened expecting this account's

const char* const Operations[] = { "open own", "open as mine", "open any", "read", "write", "save",
                                   "rename",   "link",         "remove",   "entry mode", "entry owner" };

// What each operation says of each kind of entry met, in the order of Operations; empty:
// it takes the entry itself.
struct Meeting
{
    const char* kind;
    QStringList outcomes;
};

QString accountText(uint id)
{
    const QString name = Platform::accountName(id);
    return name.isEmpty() ? QString::number(id) : name;
}

bool writeFile(const QByteArray& path, const QByteArray& content)
{
    QFile file(QFile::decodeName(path));
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QByteArray readDescriptor(int fd)
{
    QByteArray content(64, '\0');
    const ssize_t got = ::read(fd, content.data(), size_t(content.size()));
    return content.left(int(qMax<ssize_t>(got, 0)));
}

// Everything of a folder's entries that a followed link would change.
QMap<QByteArray, QByteArray> snapshot(const QByteArray& folder)
{
    QMap<QByteArray, QByteArray> entries;
    for (const QString& name : QDir(QFile::decodeName(folder)).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot)) {
        const QByteArray path = folder + '/' + QFile::encodeName(name);
        struct stat info {};
        ::lstat(path.constData(), &info);
        QFile file(QFile::decodeName(path));
        const QByteArray content = S_ISREG(info.st_mode) && file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        entries.insert(QFile::encodeName(name), QByteArray::number(info.st_mode, 8) + ' ' + QByteArray::number(info.st_uid) + ' '
                                                    + QByteArray::number(info.st_gid) + ' ' + content);
    }
    return entries;
}

mode_t typeOf(const Platform::FolderHandle& folder, const QByteArray& name)
{
    struct stat info {};
    return folder.stat(name, &info) ? info.st_mode & S_IFMT : 0;
}

// The refusal of an open; else what went wrong reading planted from the file, or
// writing it: "" when nothing did. A file held (O_PATH) is neither read nor written.
QString openAndUse(const Platform::FolderHandle& folder, int flags, const Expected& expected, const QByteArray& planted)
{
    QString refusal;
    const int fd = folder.open("name", flags, expected, &refusal);
    if (fd < 0)
        return refusal.isEmpty() ? QStringLiteral("no reason given") : refusal;
    QString result;
    if (flags & O_PATH) {
        // held, never read
    } else if ((flags & O_ACCMODE) == O_RDONLY) {
        const QByteArray content = readDescriptor(fd);
        result = content == planted ? QString() : QStringLiteral("read %1").arg(QString::fromUtf8(content));
    } else if (::write(fd, "written\n", 8) != 8) {
        result = qt_error_string(errno);
    }
    ::close(fd);
    return result;
}

// Runs the operation on the entry "name" of folder, a kind of entry of type planted:
// empty when it was done on that entry itself, else the refusal (or what went wrong).
QString run(const Platform::FolderHandle& folder, const QString& operation, mode_t type, const QByteArray& content)
{
    const Expected own;
    const Expected mine { S_IFREG, 1, Expected::Account, uint(::geteuid()) };
    const Expected any { S_IFREG, 0, Expected::Anyone, 0 };
    const QString failed = QStringLiteral("failed: ");
    if (operation == QLatin1String("open own"))
        return openAndUse(folder, O_PATH, own, QByteArray());
    if (operation == QLatin1String("open as mine"))
        return openAndUse(folder, O_PATH, mine, QByteArray());
    if (operation == QLatin1String("open any"))
        return openAndUse(folder, O_PATH, any, QByteArray());
    if (operation == QLatin1String("read"))
        return openAndUse(folder, O_RDONLY, own, content);
    if (operation == QLatin1String("write")) {
        const QString refusal = openAndUse(folder, O_WRONLY | O_TRUNC, own, QByteArray());
        return refusal.isEmpty() ? openAndUse(folder, O_RDONLY, own, "written\n") : refusal;
    }
    if (operation == QLatin1String("save")) {
        const int fd = folder.createFile("name.new", S_IRUSR | S_IWUSR);
        const bool written = fd >= 0 && ::write(fd, "saved\n", 6) == 6;
        if (fd >= 0)
            ::close(fd);
        if (!written || !folder.rename("name.new", "name"))
            return failed + qt_error_string(errno);
        return openAndUse(folder, O_RDONLY, own, "saved\n");
    }
    if (operation == QLatin1String("rename")) {
        if (!folder.rename("name", "renamed"))
            return failed + qt_error_string(errno);
        return typeOf(folder, "renamed") == type && typeOf(folder, "name") == 0 ? QString() : QStringLiteral("not renamed itself");
    }
    if (operation == QLatin1String("link")) {
        if (!folder.link("name", "second"))
            return failed + qt_error_string(errno);
        if (folder.link("name", "second") || errno != EEXIST)
            return QStringLiteral("a taken name linked over");
        return typeOf(folder, "second") == type && typeOf(folder, "name") == type ? QString() : QStringLiteral("not linked itself");
    }
    if (operation == QLatin1String("remove")) {
        if (!folder.remove("name"))
            return failed + qt_error_string(errno);
        return typeOf(folder, "name") == 0 ? QString() : QStringLiteral("still there");
    }
    QString refusal;
    if (operation == QLatin1String("entry mode")) {
        if (!folder.setMode("name", S_IRUSR | S_IWUSR | S_IRGRP, &refusal))
            return refusal;
        struct stat info {};
        return folder.stat("name", &info) && (info.st_mode & 07777) == 0640 ? QString() : QStringLiteral("mode not set");
    }
    if (!folder.setOwner("name", uid_t(-1), ::getegid(), &refusal))
        return refusal;
    struct stat info {};
    return folder.stat("name", &info) && info.st_gid == ::getegid() ? QString() : QStringLiteral("group not set");
}

} // namespace

class tst_FolderHandle : public QObject
{
    Q_OBJECT

private slots:
    void meets_data();
    void meets();
    void nameLinkedInAndRemovedIsNeverTaken_data();
    void nameLinkedInAndRemovedIsNeverTaken();
    void watchNotHadNamesTheLimit_data();
    void watchNotHadNamesTheLimit();
    void lockHeldUntilClosed();
};

void tst_FolderHandle::meets_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("outcome");

    const QString done;
    const QStringList linkMet { Link, Link, Link, Link, Link, done, done, done, done, Link, Link };
    const QStringList kindMet { Kind, Kind, Kind, Kind, Kind, done, done, done, done, done, done };
    const Meeting meetings[] = {
        { "own file", { done, done, done, done, done, done, done, done, done, done, done } },
        { "symbolic link", linkMet },
        { "dangling symbolic link", linkMet },
        { "pipe", kindMet },
        { "device", kindMet },
        { "hard link to a file outside", { Names, Names, done, Names, Names, done, done, done, done, Names, Names } },
        { "another account's file", { Foreign, NotMine, done, Foreign, Foreign, done, done, done, done, done, done } },
        { "folder swapped for a link", { done, done, done, done, done, done, done, done, done, done, done } },
    };
    for (const Meeting& meeting : meetings) {
        for (int i = 0; i < meeting.outcomes.size(); ++i)
            QTest::addRow("%s, %s", meeting.kind, Operations[i]) << meeting.kind << Operations[i] << meeting.outcomes.at(i);
    }
}

void tst_FolderHandle::meets()
{
    QFETCH(QString, kind);
    QFETCH(QString, operation);
    QFETCH(QString, outcome);
    if (outcome == NotMine)
        outcome = QStringLiteral("файл принадлежит %1, а не %2").arg(accountText(Stranger), accountText(::geteuid()));
    QTemporaryDir base;
    QVERIFY(base.isValid());
    const QByteArray root = QFile::encodeName(base.path());
    const QByteArray inside = root + "/inside";
    const QByteArray outside = root + "/outside";
    QVERIFY(::mkdir(inside.constData(), 0755) == 0 && ::mkdir(outside.constData(), 0755) == 0);
    QVERIFY(writeFile(outside + "/target", "outside\n") && writeFile(outside + "/name", "outside\n"));
    const QByteArray name = inside + "/name";
    QByteArray content = "inside\n";
    if (kind == QLatin1String("symbolic link")) {
        QVERIFY(::symlink("../outside/target", name.constData()) == 0);
    } else if (kind == QLatin1String("dangling symbolic link")) {
        QVERIFY(::symlink("../outside/missing", name.constData()) == 0);
    } else if (kind == QLatin1String("pipe")) {
        QVERIFY(::mkfifo(name.constData(), 0600) == 0);
    } else if (kind == QLatin1String("device")) {
        if (::mknod(name.constData(), S_IFCHR | 0600, makedev(1, 3)) != 0)
            QSKIP(qPrintable(QStringLiteral("No device can be made here: %1").arg(qt_error_string(errno))));
    } else if (kind == QLatin1String("hard link to a file outside")) {
        QVERIFY(::link((outside + "/target").constData(), name.constData()) == 0);
        content = "outside\n";
    } else {
        QVERIFY(writeFile(name, content));
    }
    if (kind == QLatin1String("another account's file")) {
        REQUIRE_ROOT("Giving a file to another account needs root", "Giving a file to another account needs root");
        QVERIFY(::chown(name.constData(), Stranger, Stranger) == 0);
    }
    const struct stat none {};
    struct stat planted = none;
    QVERIFY(::lstat(name.constData(), &planted) == 0);
    Platform::FolderHandle folder = Platform::FolderHandle::openTrusted(QFile::decodeName(inside));
    QVERIFY(folder.isOpen());
    if (kind == QLatin1String("folder swapped for a link")) {
        QVERIFY(::rename(inside.constData(), (inside + ".away").constData()) == 0);
        QVERIFY(::symlink("outside", inside.constData()) == 0);
    }
    const QMap<QByteArray, QByteArray> before = snapshot(outside);

    QCOMPARE(run(folder, operation, planted.st_mode & S_IFMT, content), outcome);
    QCOMPARE(snapshot(outside), before);
}

void tst_FolderHandle::nameLinkedInAndRemovedIsNeverTaken_data()
{
    QTest::addColumn<int>("flags");
    QTest::newRow("read") << int(O_RDONLY);
    QTest::newRow("write") << int(O_WRONLY);
    QTest::newRow("held") << int(O_PATH);
}

// A thread links a file from outside in at the name and removes the name again, in a
// loop, while the folder, which others may write, opens that name: the file had a second
// name at every open, so no open takes it, whenever the name went in between (the
// kernel counts the link out before the name goes, which a look alone may meet).
void tst_FolderHandle::nameLinkedInAndRemovedIsNeverTaken()
{
    QFETCH(int, flags);
    const int MaxOpens = 20000;
    const int MaxMs = 10000;
    QTemporaryDir base;
    QVERIFY(base.isValid());
    const QByteArray inside = QFile::encodeName(base.path()) + "/inside";
    const QByteArray outside = QFile::encodeName(base.path()) + "/outside";
    QVERIFY(::mkdir(inside.constData(), 0755) == 0 && ::mkdir(outside.constData(), 0755) == 0);
    QVERIFY(::chmod(inside.constData(), 0770) == 0);
    QVERIFY(writeFile(outside + "/target", "outside\n"));
    struct stat target {};
    QVERIFY(::stat((outside + "/target").constData(), &target) == 0);
    const Platform::FolderHandle folder = Platform::FolderHandle::openTrusted(QFile::decodeName(inside));
    QVERIFY(folder.isOpen());

    std::atomic<bool> stop { false };
    std::thread linker([&]() {
        const QByteArray from = outside + "/target";
        const QByteArray to = inside + "/name";
        while (!stop) {
            ::link(from.constData(), to.constData());
            ::unlink(to.constData());
        }
    });
    int taken = 0;
    int met = 0;
    QElapsedTimer clock;
    clock.start();
    for (int opens = 0; opens < MaxOpens && !clock.hasExpired(MaxMs); ++opens) {
        const int fd = folder.open("name", flags, Expected());
        if (fd < 0) {
            met += errno != ENOENT;
            continue;
        }
        struct stat opened {};
        taken += ::fstat(fd, &opened) == 0 && opened.st_ino == target.st_ino && opened.st_dev == target.st_dev;
        ::close(fd);
    }
    stop = true;
    linker.join();
    QVERIFY2(met > 0, "the name was never met while linked in");
    QCOMPARE(taken, 0);
}

void tst_FolderHandle::watchNotHadNamesTheLimit_data()
{
    QTest::addColumn<QString>("used");
    QTest::addColumn<QString>("setting");
    QTest::newRow("the account's inotify instances") << "instances" << "fs.inotify.max_user_instances";
    QTest::newRow("the process's descriptors") << "descriptors" << "ulimit -n";
}

// An open in a folder others may write is refused when its name cannot be watched; the
// refusal says which limit ran out and what raises it. The limits are used up by an
// account of its own, so nothing else on the machine runs short.
void tst_FolderHandle::watchNotHadNamesTheLimit()
{
    REQUIRE_ROOT("Using up an account's limits needs an account of its own", "Needs root");
    QFETCH(QString, used);
    QFETCH(QString, setting);
    QTemporaryDir base;
    QVERIFY(base.isValid());
    QVERIFY(::chmod(QFile::encodeName(base.path()).constData(), 0711) == 0);
    const QByteArray folder = QFile::encodeName(base.filePath(QStringLiteral("shared")));
    QVERIFY(::mkdir(folder.constData(), 0700) == 0 && ::chmod(folder.constData(), 0777) == 0);
    QVERIFY(writeFile(folder + "/file", "content"));
    QVERIFY(::chmod((folder + "/file").constData(), 0644) == 0);
    QProcess probe;
    probe.start(QStringLiteral("setpriv"), { QStringLiteral("--reuid=4391"), QStringLiteral("--regid=4391"),
                                             QStringLiteral("--clear-groups"), QStringLiteral(NAME_WATCH_PROBE), used,
                                             QFile::decodeName(folder), QStringLiteral("file") });
    QVERIFY(probe.waitForFinished(60000));
    const QString refusal = QString::fromUtf8(probe.readAllStandardOutput());
    if (probe.exitCode() == 2)
        QSKIP("The limit is higher than a process may reach here");
    QVERIFY2(probe.exitCode() == 0, qPrintable(refusal + probe.readAllStandardError()));
    QVERIFY2(refusal.startsWith(QStringLiteral("за именами каталога нельзя проследить: ")), qPrintable(refusal));
    QVERIFY2(refusal.contains(setting), qPrintable(refusal));
}

// A folder's lock is one holder's while its handle is open: another open of the same
// folder does not get it without waiting, and gets it once the first is closed.
void tst_FolderHandle::lockHeldUntilClosed()
{
    QTemporaryDir base;
    QVERIFY(QDir(base.path()).mkdir(QStringLiteral("staging")));
    const Platform::FolderHandle parent = Platform::FolderHandle::openTrusted(base.path());
    auto first = std::make_unique<Platform::FolderHandle>(parent.folder("staging"));
    const Platform::FolderHandle second = parent.folder("staging");
    QVERIFY(first->isOpen() && second.isOpen());
    QVERIFY(first->lock(false));
    QVERIFY(!second.lock(false));
    QCOMPARE(errno, EWOULDBLOCK);
    first.reset();
    QVERIFY(second.lock(false));
}

QTEST_GUILESS_MAIN(tst_FolderHandle)
#include "tst_folderhandle.moc"
