// Guards how a path of the installation is reached: from the folder the system names
// that it lies in, by descriptor, so that a link another account plants below one (in a
// daemon's folder of "run/", in a folder made later) never leads root out of the tree;
// while an installation lying behind a link, as root lays it out, still works; and
// whether another account may write the installation is asked at each use.
#include "ctestinstallation.h"
#include "globalfiledescriptors.h"
#include "globalfiles.h"
#include "globalpaths.h"
#include "requireroot.h"

#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An account of no one's, by its number: the tests need no account of the machine.
const uid_t Nobody = 65534;

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Plants a link at path, owned as that account would own it had it made the link.
bool plantLink(const QString& target, const QString& path, uid_t owner)
{
    return QFile::link(target, path) && ::lchown(QFile::encodeName(path).constData(), owner, gid_t(-1)) == 0;
}

} // namespace

class tst_InstallationPaths : public QObject
{
    Q_OBJECT

private slots:
    void linkBelowANamedFolderLeadsNowhere_data();
    void linkBelowANamedFolderLeadsNowhere();
    void installationBehindALinkIsReached_data();
    void installationBehindALinkIsReached();
    void installationTrustIsAskedAtEachUse_data();
    void installationTrustIsAskedAtEachUse();
};

void tst_InstallationPaths::linkBelowANamedFolderLeadsNowhere_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<uint>("owner");
    QTest::newRow("the installation folder") << "" << 0u;
    QTest::newRow("the programs' folder") << "bin" << 0u;
    QTest::newRow("settings") << "settings" << 0u;
    QTest::newRow("data") << "data" << 0u;
    QTest::newRow("a level's log folder, the level's") << "data/0/log" << uint(Nobody);
    QTest::newRow("run") << "run" << 0u;
    QTest::newRow("the relay's folder in run") << "run/ormixRelay" << uint(Nobody);
    QTest::newRow("the emergency patch folder") << "emergecyPatch" << 0u;
    QTest::newRow("a folder made later in the installation, another account's") << "later" << uint(Nobody);
    QTest::newRow("a folder made later in run, another account's") << "run/later/deeper" << uint(Nobody);
    QTest::newRow("a folder made later in settings, another account's") << "settings/later" << uint(Nobody);
}

// A link to a folder outside the tree, planted below each named folder by the account
// that may write there: no path through it is opened, looked at, made or removed from,
// and the link itself is seen as a link.
void tst_InstallationPaths::linkBelowANamedFolderLeadsNowhere()
{
    REQUIRE_ROOT("planting as another account needs root", "needs root to plant as another account");
    QFETCH(QString, folder);
    QFETCH(uint, owner);
    CTestInstallation tree;
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    QVERIFY(QDir(outside.path()).mkpath(QStringLiteral("inner")));
    QVERIFY(writeFile(outside.filePath(QStringLiteral("record")), "kept"));
    QVERIFY(writeFile(outside.filePath(QStringLiteral("inner/record")), "kept"));
    const QString at = folder.isEmpty() ? tree.root() : tree.path(folder);
    QVERIFY(QDir().mkpath(at));
    QCOMPARE(::chown(QFile::encodeName(at).constData(), owner, gid_t(-1)), 0);
    QVERIFY(plantLink(outside.path(), at + QStringLiteral("/planted"), owner));
    QVERIFY(plantLink(outside.filePath(QStringLiteral("record")), at + QStringLiteral("/record"), owner));
    const QString through = at + QStringLiteral("/planted/record");

    QVERIFY(Global::openFolderAt(at).isOpen());
    const int made = Global::openRegularFile(at + QStringLiteral("/made"), O_WRONLY | O_CREAT);
    QVERIFY(made >= 0);
    ::close(made);

    QVERIFY(!Global::openFolderAt(at + QStringLiteral("/planted")).isOpen());
    QVERIFY(errno == ELOOP || errno == ENOTDIR);
    QVERIFY(!Global::openFolderAt(at + QStringLiteral("/planted/inner")).isOpen());
    QByteArray name;
    QVERIFY(!Global::openFolderOf(through, &name).isOpen());
    struct stat info {};
    QVERIFY(!Global::entryStatus(through, &info));
    QVERIFY(Global::entryStatus(at + QStringLiteral("/planted"), &info));
    QVERIFY(S_ISLNK(info.st_mode));
    QCOMPARE(Global::openRegularFile(through, O_RDONLY), -1);
    QCOMPARE(Global::openRegularFile(at + QStringLiteral("/record"), O_WRONLY | O_TRUNC), -1);
    QCOMPARE(errno, ELOOP);
    QCOMPARE(Global::openRegularFile(at + QStringLiteral("/planted/inner/record"), O_WRONLY | O_TRUNC), -1);
    QVERIFY(!Global::makePath(QDir(at + QStringLiteral("/planted/made"))));
    Global::removeTree(at + QStringLiteral("/planted/inner"));
    Global::removeFile(through);

    const QStringList kept { QStringLiteral("inner"), QStringLiteral("record") };
    QCOMPARE(QDir(outside.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), kept);
    QCOMPARE(contentOf(outside.filePath(QStringLiteral("record"))), QByteArray("kept"));
    QCOMPARE(contentOf(outside.filePath(QStringLiteral("inner/record"))), QByteArray("kept"));
}

void tst_InstallationPaths::installationBehindALinkIsReached_data()
{
    QTest::addColumn<uint>("owner");
    QTest::addColumn<uint>("mode");
    QTest::addColumn<bool>("othersWrite");
    QTest::newRow("root's installation") << 0u << 0755u << false;
    QTest::newRow("another account's installation") << uint(Nobody) << 0755u << true;
    QTest::newRow("an installation its group may write") << 0u << 0775u << true;
    QTest::newRow("an installation all may write") << 0u << 0777u << true;
}

// The installation is reached through a link above it, by its own spelling and by the
// one with links resolved. A folder the system names may itself be a link while only
// root writes the installation folder; where another account may write it, that link
// could be its own and is not followed, while the real folders in it still work.
void tst_InstallationPaths::installationBehindALinkIsReached()
{
    REQUIRE_ROOT("giving the installation to another account needs root", "needs root to change owners");
    QFETCH(uint, owner);
    QFETCH(uint, mode);
    QFETCH(bool, othersWrite);
    CTestInstallation tree;
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString real = QDir(tree.root()).canonicalPath();
    const QString link = elsewhere.filePath(QStringLiteral("installation"));
    QVERIFY(QFile::link(real, link));
    QVERIFY(QDir(elsewhere.path()).mkpath(QStringLiteral("settings")));
    QVERIFY(QDir(real).rmdir(QStringLiteral("settings")));
    QVERIFY(QFile::link(elsewhere.filePath(QStringLiteral("settings")), real + QStringLiteral("/settings")));
    QVERIFY(QDir(real).mkpath(QStringLiteral("data/0")));
    QCOMPARE(::chown(QFile::encodeName(real).constData(), owner, gid_t(-1)), 0);
    QCOMPARE(::chmod(QFile::encodeName(real).constData(), mode), 0);
    Global::setApplicationDirOverride(link + QStringLiteral("/bin"));

    for (const QString& root : { link, real }) {
        QVERIFY2(Global::openFolderAt(root + QStringLiteral("/data/0")).isOpen(), qPrintable(root));
        const int fd = Global::openRegularFile(root + QStringLiteral("/data/0/record"), O_WRONLY | O_CREAT);
        QVERIFY2(fd >= 0, qPrintable(root));
        ::close(fd);
    }
    QCOMPARE(Global::openFolderAt(link + QStringLiteral("/settings")).isOpen(), !othersWrite);
    const int fd = Global::openRegularFile(link + QStringLiteral("/settings/record"), O_WRONLY | O_CREAT);
    QCOMPARE(fd >= 0, !othersWrite);
    if (fd >= 0)
        ::close(fd);
    QCOMPARE(QFileInfo::exists(elsewhere.filePath(QStringLiteral("settings/record"))), !othersWrite);
}

void tst_InstallationPaths::installationTrustIsAskedAtEachUse_data()
{
    QTest::addColumn<uint>("owner");
    QTest::addColumn<uint>("mode");
    QTest::newRow("made writable by its group") << 0u << 0775u;
    QTest::newRow("made writable by all") << 0u << 0777u;
    QTest::newRow("given to another account") << uint(Nobody) << 0755u;
}

// A process has used a folder of root's installation; then the installation folder is
// opened to another account, which swaps "settings" for a link. The next use of the
// same process asks again whether others may write the installation, and follows no
// link they could have made.
void tst_InstallationPaths::installationTrustIsAskedAtEachUse()
{
    REQUIRE_ROOT("giving the installation to another account needs root", "needs root to change owners");
    QFETCH(uint, owner);
    QFETCH(uint, mode);
    CTestInstallation tree;
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    const QByteArray root = QFile::encodeName(tree.root());
    QCOMPARE(::chmod(root.constData(), 0755), 0);
    const QString record = tree.path(QStringLiteral("settings/record"));
    int fd = Global::openRegularFile(record, O_WRONLY | O_CREAT);
    QVERIFY(fd >= 0);
    ::close(fd);

    QCOMPARE(::chown(root.constData(), owner, gid_t(-1)), 0);
    QCOMPARE(::chmod(root.constData(), mode), 0);
    QVERIFY(QDir(tree.root()).rename(QStringLiteral("settings"), QStringLiteral("settings.away")));
    QVERIFY(plantLink(outside.path(), tree.path(QStringLiteral("settings")), Nobody));

    QVERIFY(!Global::openFolderAt(tree.path(QStringLiteral("settings"))).isOpen());
    fd = Global::openRegularFile(record, O_WRONLY | O_CREAT);
    if (fd >= 0)
        ::close(fd);
    QCOMPARE(fd, -1);
    QVERIFY(QDir(outside.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

QTEST_GUILESS_MAIN(tst_InstallationPaths)
#include "tst_installationpaths.moc"
