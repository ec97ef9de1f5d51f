// A tree installed by an operator whose umask lets the group write must still give
// the daemon its channels; a plug-in folder the daemon refuses must reach the
// operator, not only the technical log.
#include "cworkstation.h"

#include "ctaskwarning.h"

#include <QtTest>

#include <sys/stat.h>

namespace {

const int Timeout = 20000;
const QString Refusal = QStringLiteral("Плагины каналов из каталога %1 не загружены");

// The bits of a path's mode that let anyone but its owner write it.
int othersWrite(const QString& path)
{
    return int(QFile::permissions(path) & (QFile::WriteGroup | QFile::WriteOther));
}

} // namespace

class tst_PluginFolder : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void installUnderGroupUmaskKeepsPluginsToTheOwner();
    void refusedPluginFolderReachesTheOperator();

private:
    // One station, installed once in initTestCase, is shared by both tests; Qt runs the slots in
    // declaration order, so the group-write check sees the tree before the refusal test widens the
    // folder's mode.
    std::unique_ptr<CWorkstation> m_station;
};

void tst_PluginFolder::initTestCase()
{
    // Installing under umask 002 grants the group write access to new files, which is the case the
    // tree must withstand; the old mask is restored before QVERIFY2 so a failed install cannot
    // leave it set for the tests that follow.
    const mode_t previous = ::umask(002);
    m_station = std::make_unique<CWorkstation>(QStringLiteral("Alpha"));
    const QString error = m_station->install();
    ::umask(previous);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void tst_PluginFolder::installUnderGroupUmaskKeepsPluginsToTheOwner()
{
    const QString folder = m_station->path(QStringLiteral("bin/channelPlugins"));
    QStringList paths{ m_station->path(QStringLiteral("bin")), folder };
    const QDir plugins(folder);
    for (const QString& name : plugins.entryList(QDir::Files))
        paths << plugins.filePath(name);
    // More than the two folders means at least one plug-in file is checked, so an empty folder
    // cannot pass.
    QVERIFY(paths.size() > 2);
    for (const QString& path : qAsConst(paths))
        QVERIFY2(othersWrite(path) == 0, qPrintable(path));
}

void tst_PluginFolder::refusedPluginFolderReachesTheOperator()
{
    const QString folder = m_station->path(QStringLiteral("bin/channelPlugins"));
    // Adding group write makes the daemon refuse the folder, which the rest of the test relies on.
    QVERIFY(QFile::setPermissions(folder, QFile::permissions(folder) | QFile::WriteGroup));
    QVERIFY(m_station->configure({}).isEmpty());
    QVERIFY(m_station->start(Timeout));

    const QString refusal = Refusal.arg(QDir(folder).absolutePath());
    QVERIFY(E2e::waitFor([&]() { return m_station->workLogText().contains(refusal); }, Timeout));
    const QString line = m_station->workLogText().split(QStringLiteral("\r\n")).filter(refusal).value(0);
    // The refusal must come right after the tab-padded "ошибка" field, so it is logged as an
    // error, not only somewhere in the line.
    QVERIFY2(line.contains(QStringLiteral("\t    ошибка    \t") + refusal), qPrintable(line));

    std::unique_ptr<CTask> found;
    QVERIFY(E2e::waitFor(
        [&]() {
            for (const QString& path : m_station->taskFiles(QStringLiteral("toInterface"))) {
                // Each poll reloads every task in "toInterface"; a file that fails to load yields
                // null and is skipped, and the last Warning found is kept.
                std::unique_ptr<CTask> task = CTask::load(path, nullptr);
                if (task && task->type() == CTask::Warning)
                    found = std::move(task);
            }
            return bool(found);
        },
        Timeout));
    // The cast relies on the Warning type check made in the scan.
    const auto& warning = static_cast<const CTaskWarning&>(*found);
    QCOMPARE(warning.title, QStringLiteral("Каналы не запущены"));
    QVERIFY2(warning.text.startsWith(refusal), qPrintable(warning.text));
    QVERIFY(m_station->stop());
}

QTEST_GUILESS_MAIN(tst_PluginFolder)

#include "tst_pluginfolder.moc"
