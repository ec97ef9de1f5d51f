// Guards "may this account use that folder" against answering yes where the kernel says
// no: the answer, by the kernel with the account's rights or by the rule where they
// cannot be taken, is the one a process of that very account gets (setpriv), which the
// process's own root rights would change: a thread that never took the account's rights
// answers yes to everything. The same again in a process whose kernel has no faccessat2
// (a filter answers ENOSYS, as Linux before 5.8 does), where the C library's faccessat
// would answer a thread acting for an account with root's rights.

#include "accountaccess.h"
#include "folderhandle.h"
#include "requireroot.h"
#include "threadcredentials.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <thread>

namespace {

using Platform::AccountAccess;

// Accounts and groups by number: none needs an entry of the machine.
const uint Owner = 4301;
const uint Member = 4302;
const uint Named = 4303;
const uint Grouped = 4304;
const uint Stranger = 65534;
const uint OwnGroup = 4311;
const uint OtherGroup = 4312;

struct Account
{
    uint user;
    QVector<uint> groups; // the primary first; none: no entry of the system
};

const QList<Account> Accounts { { Owner, { Owner } },    { Member, { Member, OwnGroup } },
                                { Named, { Named } },    { Grouped, { Grouped, OtherGroup } },
                                { Stranger, {} } };

const QList<QPair<int, QString>> Rights { { R_OK, "r" }, { W_OK, "w" }, { X_OK, "x" }, { W_OK | X_OK, "wx" } };

// The calling thread (and the threads it starts) may take no other account's rights.
bool dropSetIdCapabilities()
{
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[2] {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    data[0].effective &= ~((1u << CAP_SETUID) | (1u << CAP_SETGID));
    return ::syscall(SYS_capset, &header, data) == 0;
}

// What a process of the account may do with the folder, as "r w x wx" lists it.
QString accountsOwn(const Account& account, const QString& path)
{
    QStringList groups;
    for (uint group : account.groups)
        groups << QString::number(group);
    QStringList arguments { QStringLiteral("--reuid=%1").arg(account.user),
                            QStringLiteral("--regid=%1").arg(account.groups.value(0, Stranger)) };
    arguments << (groups.isEmpty() ? QStringLiteral("--clear-groups") : QStringLiteral("--groups=") + groups.join(','));
    arguments << "sh"
              << "-c"
              << "a=; for r in r w x; do test -$r \"$1\" && a=\"$a $r\"; done; "
                 "test -w \"$1\" && test -x \"$1\" && a=\"$a wx\"; printf %s \"$a\""
              << "sh" << path;
    QProcess setpriv;
    setpriv.start(QStringLiteral("setpriv"), arguments);
    if (!setpriv.waitForFinished(10000) || setpriv.exitCode() != 0)
        return QStringLiteral("setpriv failed: ") + QString::fromLocal8Bit(setpriv.readAllStandardError());
    return QString::fromLatin1(setpriv.readAllStandardOutput()).trimmed();
}

// The same asked here; *answeredBy gets what answered, the same for every question.
QString asked(const Platform::FolderHandle& folder, const Account& account, QSet<int>* answeredBy)
{
    QStringList allowed;
    for (const auto& right : Rights) {
        AccountAccess::Answerer by = AccountAccess::Kernel;
        if (AccountAccess::permits(folder, account.user, account.groups, right.first, &by))
            allowed << right.second;
        answeredBy->insert(by);
    }
    return allowed.join(' ');
}

// What a thread holding the account's rights is told of the folder itself.
QString askedInItsThread(const Platform::FolderHandle& folder, const Account& account)
{
    QStringList allowed;
    std::thread acting([&]() {
        const Platform::ThreadCredentials rights(account.user,
                                                 account.groups.isEmpty() ? QVector<uint> { Stranger } : account.groups);
        if (!rights.isActive()) {
            allowed << QStringLiteral("<rights not taken>");
            return;
        }
        for (const auto& right : Rights) {
            if (folder.mayAccess(right.first))
                allowed << right.second;
        }
    });
    acting.join();
    return allowed.join(' ');
}

// From here on this process and what it starts find no faccessat2 in the kernel.
bool withoutFaccessat2()
{
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_faccessat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program { sizeof(code) / sizeof(code[0]), code };
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
           && ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

const char* const NoFaccessat2 = "ORMIX_TEST_NO_FACCESSAT2";

} // namespace

class tst_AccountAccess : public QObject
{
    Q_OBJECT

private slots:
    void answerIsTheAccountsOwn_data();
    void answerIsTheAccountsOwn();
    void answerIsTheAccountsOwnWithoutFaccessat2();
};

void tst_AccountAccess::answerIsTheAccountsOwn_data()
{
    QTest::addColumn<uint>("mode");
    QTest::addColumn<QString>("acl"); // setfacl -m's entries; empty: none

    QTest::newRow("mode alone, the group's") << 0770u << QString();
    QTest::newRow("mode alone, others more than the group") << 0705u << QString();
    QTest::newRow("mode alone, the owner less than others") << 0077u << QString();
    QTest::newRow("mode alone, nobody but root") << 0000u << QString();
    QTest::newRow("an ACL gives an account") << 0750u << QStringLiteral("u:%1:rwx").arg(Named);
    QTest::newRow("an ACL takes from the group's account") << 0770u << QStringLiteral("u:%1:r-x").arg(Member);
    QTest::newRow("an ACL gives another group") << 0700u << QStringLiteral("g:%1:rwx").arg(OtherGroup);
    QTest::newRow("an ACL's mask limits what it gives") << 0750u
                                                        << QStringLiteral("u:%1:rwx,g:%2:rwx,m::r-x").arg(Named).arg(OtherGroup);
    QTest::newRow("an ACL gives a group less than others have") << 0707u << QStringLiteral("g:%1:r--").arg(OtherGroup);
}

// Root asks the kernel (where it has faccessat2) with each account's rights; a thread
// that may not take them applies the rule. Both answer what the account's own process
// is allowed, never what root is.
void tst_AccountAccess::answerIsTheAccountsOwn()
{
    REQUIRE_ROOT("Acting as another account needs root", "Acting as another account needs root");
    QFETCH(uint, mode);
    QFETCH(QString, acl);
    QTemporaryDir base;
    QVERIFY(base.isValid());
    QVERIFY(::chmod(QFile::encodeName(base.path()).constData(), 0711) == 0);
    const QString path = base.filePath(QStringLiteral("folder"));
    const QByteArray name = QFile::encodeName(path);
    QVERIFY(::mkdir(name.constData(), 0700) == 0 && ::chown(name.constData(), Owner, OwnGroup) == 0
            && ::chmod(name.constData(), mode) == 0);
    if (!acl.isEmpty()) {
        QProcess setfacl;
        setfacl.start(QStringLiteral("setfacl"), { QStringLiteral("-n"), QStringLiteral("-m"), acl, path });
        QVERIFY(setfacl.waitForFinished(10000) && setfacl.exitCode() == 0);
    }
    const Platform::FolderHandle folder = Platform::FolderHandle::openTrusted(path);
    QVERIFY(folder.isOpen());
    // The kernel is asked wherever it has the call, never the C library's emulation.
    const bool hasCall = ::syscall(SYS_faccessat2, AT_FDCWD, "/", F_OK, AT_EACCESS) == 0;
    QCOMPARE(AccountAccess::answerer(), hasCall ? AccountAccess::Kernel : AccountAccess::AclRule);

    for (const Account& account : Accounts) {
        const QString own = accountsOwn(account, path);
        QSet<int> byRoot;
        QCOMPARE(asked(folder, account, &byRoot), own);
        QCOMPARE(byRoot, QSet<int> { AccountAccess::answerer() });
        QSet<int> byRule;
        QString ruled;
        bool dropped = false;
        std::thread withoutCapabilities([&]() {
            dropped = dropSetIdCapabilities();
            ruled = asked(folder, account, &byRule);
        });
        withoutCapabilities.join();
        QVERIFY(dropped);
        QCOMPARE(ruled, own);
        QCOMPARE(byRule, QSet<int> { AccountAccess::AclRule });
        QCOMPARE(askedInItsThread(folder, account), own);
    }
}

// The same questions in a process of this test whose kernel lacks the call: the rule
// answers every one, a thread acting for an account included.
void tst_AccountAccess::answerIsTheAccountsOwnWithoutFaccessat2()
{
    REQUIRE_ROOT("Acting as another account needs root", "Acting as another account needs root");
    if (qEnvironmentVariableIsSet(NoFaccessat2))
        QSKIP("This is the process without the call");
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(NoFaccessat2), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("answerIsTheAccountsOwn") });
    QVERIFY(child.waitForFinished(120000));
    const QByteArray output = child.readAll();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
    QVERIFY2(output.contains("PASS   : tst_AccountAccess::answerIsTheAccountsOwn("), output.constData());
}

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    if (qEnvironmentVariableIsSet(NoFaccessat2) && !withoutFaccessat2()) {
        qCritical("faccessat2 could not be taken away");
        return 2;
    }
    tst_AccountAccess test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_accountaccess.moc"
