// Guards the upgrade in place of a workstation of the previous release: its tree as that
// release left it (laid out here by hand: the relay's account owning "settings/" and
// "data/", settings files 0660, the folders of the level's tree without the
// set-group-id bit, a message queued by an operator in the operator's own group), then
// `ormixClient setup` as root, the one command the upgrade takes. Afterwards the relay,
// run as an account of its own, reads and sends what the operator queued before and
// sends after, and the operator may no longer change the settings.
#include "cipckey.h"
#include "cworkstation.h"
#include "requireroot.h"

#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const int DeliveryTimeout = 90000;

// The relay's account and its own group; an operator (nobody, whom the account
// database puts in nogroup, level 0's group here) whose own group is another; the
// group every user is in, the settings folder's.
const uint RelayUser = 4244;
const uint RelayGroup = 4244;
const uint Operator = 65534;
const uint OperatorGroup = 4247;
const uint LevelGroup = 65534;
const uint SettingsGroup = 4245;

// The folders of level 0's tree the previous release made: in the tree's group, as
// the tree's set-group-id bit gave it, but without the bit, which its modes dropped.
const char* const OlderFolders[] = { "log",      "tasks",          "tasks/toInterface",   "tasks/toTransport",
                                     "messages", "messages/draft", "messages/incomplete", "messages/output",
                                     "messages/input", "messages/transit" };

bool own(const QString& path, uint user, uint group, mode_t mode)
{
    const QByteArray name = QFile::encodeName(path);
    return ::chown(name.constData(), user, group) == 0 && ::chmod(name.constData(), mode) == 0;
}

struct stat statOf(const QString& path)
{
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info;
}

// A command as the operator, within the time: its exit code (-1: it did not end), what
// it printed into *out.
int runAsOperator(const QStringList& command, QString* out = nullptr)
{
    QProcess process;
    process.start(QStringLiteral("setpriv"), QStringList { QStringLiteral("--reuid=%1").arg(Operator),
                                                           QStringLiteral("--regid=%1").arg(OperatorGroup),
                                                           QStringLiteral("--groups=%1,%2").arg(LevelGroup).arg(SettingsGroup) }
                                                 + command);
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
        return -1;
    }
    if (out)
        *out = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace

class tst_UpgradeInPlace : public QObject
{
    Q_OBJECT

private slots:
    void olderTreeWorksAfterSetup();

private:
    // Alpha's tree as the previous release left it. Empty on success, else what failed.
    QString layOutAsBefore(const CWorkstation& alpha) const;
    // The operator's send of a new file to Beta; the message's id, or empty.
    QString sendAsOperator(const CWorkstation& alpha, const QString& name) const;
};

QString tst_UpgradeInPlace::layOutAsBefore(const CWorkstation& alpha) const
{
    QFile key(alpha.path(QStringLiteral("settings/ipc.key")));
    if (!key.open(QIODevice::WriteOnly) || key.write(CIpcKey::generate().toText()) <= 0)
        return QStringLiteral("no key written");
    key.close();
    const QDir settings(alpha.path(QStringLiteral("settings")));
    for (const QString& name : settings.entryList(QDir::Files)) {
        if (!own(settings.filePath(name), RelayUser, SettingsGroup, 0660))
            return settings.filePath(name);
    }
    if (!own(alpha.root(), 0, 0, 0755) || !own(settings.path(), RelayUser, SettingsGroup, 02750)
        || !own(alpha.path(QStringLiteral("data")), RelayUser, 0, 0755)
        || !own(alpha.path(QStringLiteral("data/0")), 0, LevelGroup, 02770))
        return QStringLiteral("the tree's folders could not be given away");
    for (const char* folder : OlderFolders) {
        const QString path = alpha.path(QStringLiteral("data/0/")) + QLatin1String(folder);
        if (!QDir().mkpath(path) || !own(path, RelayUser, LevelGroup, 0770))
            return path;
    }
    return QString();
}

QString tst_UpgradeInPlace::sendAsOperator(const CWorkstation& alpha, const QString& name) const
{
    const QString file = alpha.path(QStringLiteral("outbox/") + name);
    if (!E2e::writeFile(file, 100 * 1024) || !own(file, Operator, OperatorGroup, 0644))
        return QString();
    QString out;
    // No relay runs: the message waits on disk (exit code 2).
    const int code = runAsOperator({ alpha.path(QStringLiteral("bin/ormixClient")), QStringLiteral("--root"), alpha.root(),
                                     QStringLiteral("send"), QStringLiteral("--to"), QStringLiteral("Beta"), file },
                                   &out);
    if (code != 2 || !out.startsWith(QStringLiteral("Сообщение "))) {
        qWarning("send as the operator: %d %s", code, qPrintable(out));
        return QString();
    }
    return out.section(QLatin1Char(' '), 1, 1);
}

void tst_UpgradeInPlace::olderTreeWorksAfterSetup()
{
    REQUIRE_ROOT("The upgrade runs its programs as three accounts; run the tests as root.",
                 "Needs root to run the programs as other accounts.");
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        QSKIP("needs setpriv");
    CWorkstation alpha(QStringLiteral("Alpha"));
    CWorkstation beta(QStringLiteral("Beta"));
    QCOMPARE(alpha.install(), QString());
    QCOMPARE(beta.install(), QString());
    QCOMPARE(alpha.configure({ beta.asPeer() }), QString());
    QCOMPARE(beta.configure({ alpha.asPeer() }), QString());
    QCOMPARE(layOutAsBefore(alpha), QString());
    QVERIFY(QDir().mkpath(alpha.path(QStringLiteral("outbox"))) && own(alpha.path(QStringLiteral("outbox")), 0, 0, 0755));
    alpha.runDaemonAs(RelayUser, { LevelGroup, SettingsGroup });
    // Before setup the relay takes no key its account could have written.
    QVERIFY(!alpha.start());
    QVERIFY2(alpha.daemonLog().contains(QStringLiteral("Запустите ormixClient setup от имени root")), qPrintable(alpha.daemonLog()));
    // The relay of the previous release has run on the older tree once, its journal and
    // log are there, and an operator queued a message, each with the key of its time.
    const QString key = alpha.path(QStringLiteral("settings/ipc.key"));
    QVERIFY(own(key, 0, SettingsGroup, 0640));
    QVERIFY2(alpha.start(), qPrintable(alpha.daemonLog()));
    QVERIFY(alpha.stop());
    const QString queued = sendAsOperator(alpha, QStringLiteral("queued.bin"));
    QVERIFY(!queued.isEmpty());
    QVERIFY(own(key, RelayUser, SettingsGroup, 0660));
    const QString queuedFolder = alpha.findMessage(QStringLiteral("output"), queued);
    QCOMPARE(statOf(queuedFolder).st_gid, gid_t(OperatorGroup));

    const CWorkstation::ClientRun setup = alpha.client({ QStringLiteral("setup") });
    QVERIFY2(setup.exitCode == 0, qPrintable(setup.out + setup.err));
    const QString sent = sendAsOperator(alpha, QStringLiteral("sent.bin"));
    QVERIFY(!sent.isEmpty());

    QVERIFY(beta.start());
    QVERIFY2(alpha.start(), qPrintable(alpha.daemonLog()));
    for (const QString& id : { queued, sent }) {
        QVERIFY2(E2e::waitFor([&beta, &id]() { return !beta.findMessage(QStringLiteral("input"), id).isEmpty(); },
                              DeliveryTimeout),
                 qPrintable(alpha.daemonLog()));
    }

    // It named what it changed.
    QVERIFY2(setup.out.contains(queuedFolder + QStringLiteral(": группа уровня")), qPrintable(setup.out));
    // The key the relay's account could write is set aside and made anew, not taken over.
    QVERIFY2(setup.err.contains(QStringLiteral("отложен как ipc.key.untrusted; ключ создается заново")), qPrintable(setup.err));
    const QDir settings(alpha.path(QStringLiteral("settings")));
    for (const QString& name : settings.entryList(QDir::Files)) {
        if (name.endsWith(QLatin1String(".untrusted")))
            continue;
        const struct stat info = statOf(settings.filePath(name));
        QVERIFY2(info.st_uid == 0 && info.st_gid == SettingsGroup && (info.st_mode & 07777) == 0640, qPrintable(name));
    }
    QVERIFY(runAsOperator({ QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("echo x >> \"$0\""),
                            settings.filePath(QStringLiteral("abonents.conf")) })
            != 0);
}

QTEST_GUILESS_MAIN(tst_UpgradeInPlace)
#include "tst_upgradeinplace.moc"
