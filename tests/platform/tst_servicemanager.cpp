// Guards the service-manager layer: unit files the manager reads as we meant them
// whatever the program's and the tree's paths, each confining its daemon, and state
// reports that reach both kinds of socket address the manager hands out.

#include "servicemanager.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Checks the unit file installService writes and how notifyServiceManager delivers its datagram;
// each test begins with an empty unit folder of its own.
class tst_ServiceManager : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void unitFileQuotesProgramPath_data();
    void unitFileQuotesProgramPath();
    void unitConfinesTheDaemon_data();
    void unitConfinesTheDaemon();
    void controlCharacterIsRefused();
    void notifyReachesSocket_data();
    void notifyReachesSocket();
    void notifyRefusesOtherAddresses_data();
    void notifyRefusesOtherAddresses();

private:
    // Every description is named "ormixRelay", the name whose unit file unitText reads, and its
    // display name carries a percent sign that the unit text must double.
    static Platform::ServiceDescription relay(const QString& programPath, const QString& folder = QStringLiteral("/opt/ormix"));
    QByteArray unitText() const;

    std::unique_ptr<QTemporaryDir> m_units;
};

void tst_ServiceManager::init()
{
    // init runs before each test function and each data row, so no unit file from an earlier row
    // can satisfy a later check.
    m_units = std::make_unique<QTemporaryDir>();
    QVERIFY(m_units->isValid());
    // installService is expected to write its unit into the folder this variable names, which is
    // where unitText and controlCharacterIsRefused look.
    qputenv("ORMIX_UNIT_DIR", QFile::encodeName(m_units->path()));
}

Platform::ServiceDescription tst_ServiceManager::relay(const QString& programPath, const QString& folder)
{
    Platform::ServiceDescription service;
    service.name = QStringLiteral("ormixRelay");
    service.displayName = QStringLiteral("Relay at 100%");
    service.description = QStringLiteral("Moves messages");
    service.programPath = programPath;
    service.writableFolder = folder;
    return service;
}

QByteArray tst_ServiceManager::unitText() const
{
    QFile unit(m_units->filePath(QStringLiteral("ormixRelay.service")));
    // A missing file gives visible text rather than an empty array, so the failed comparisons show
    // what went wrong.
    return unit.open(QIODevice::ReadOnly) ? unit.readAll() : QByteArray("<missing>");
}

void tst_ServiceManager::unitFileQuotesProgramPath_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QByteArray>("execStart");
    QTest::addColumn<QByteArray>("readWritePaths");

    // A percent sign is doubled in both lines, a dollar sign only in ExecStart, and quote and
    // backslash are escaped with a backslash; for example the folder "/opt/%h/$HOME" gives
    // ExecStart="/opt/%%h/$$HOME/bin/ormixRelay" and ReadWritePaths="/opt/%%h/$HOME".
    QTest::newRow("plain") << "/opt/ormix" << QByteArray("ExecStart=\"/opt/ormix/bin/ormixRelay\"\n")
                           << QByteArray("ReadWritePaths=\"/opt/ormix\"\n");
    QTest::newRow("space") << "/opt/my ormix" << QByteArray("ExecStart=\"/opt/my ormix/bin/ormixRelay\"\n")
                           << QByteArray("ReadWritePaths=\"/opt/my ormix\"\n");
    QTest::newRow("specifier and variable") << "/opt/%h/$HOME" << QByteArray("ExecStart=\"/opt/%%h/$$HOME/bin/ormixRelay\"\n")
                                            << QByteArray("ReadWritePaths=\"/opt/%%h/$HOME\"\n");
    QTest::newRow("quote and backslash") << "/opt/a\"b\\c" << QByteArray("ExecStart=\"/opt/a\\\"b\\\\c/bin/ormixRelay\"\n")
                                         << QByteArray("ReadWritePaths=\"/opt/a\\\"b\\\\c\"\n");
}

void tst_ServiceManager::unitFileQuotesProgramPath()
{
    QFETCH(QString, folder);
    QFETCH(QByteArray, execStart);
    QFETCH(QByteArray, readWritePaths);

    QCOMPARE(Platform::installService(relay(folder + QStringLiteral("/bin/ormixRelay"), folder)).failure,
             Platform::ServiceManagerResult::NoFailure);

    const QByteArray text = unitText();
    // Only the head up to Restart=no, the ReadWritePaths line directly after ProtectSystem, and
    // the Install tail are pinned; the lines between them may change.
    QVERIFY(text.startsWith("[Unit]\n# Moves messages\nDescription=Relay at 100%%\n\n[Service]\nType=notify\n" + execStart
                            + "KillMode=process\nRestart=no\n"));
    QVERIFY2(text.contains("\nProtectSystem=strict\n" + readWritePaths), text.constData());
    QVERIFY(text.endsWith("\n\n[Install]\nWantedBy=multi-user.target\n"));
}

void tst_ServiceManager::unitConfinesTheDaemon_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<QStringList>("capabilities");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("absent");

    // An own account with no capabilities expects a User line, an empty bounding set and no new
    // privileges.
    const QStringList unprivileged { "User=ormixrelay", "CapabilityBoundingSet=", "NoNewPrivileges=yes" };
    QTest::newRow("an account of its own") << "ormixrelay" << QStringList() << "/opt/ormix" << unprivileged
                                           << QStringList { "ProtectHome=read-only" };
    // With the tree under /home, the home folders are read-only rather than hidden, so the
    // writable folder is still reachable.
    QTest::newRow("tree among the home folders") << "ormixrelay" << QStringList() << "/home/operator/ormix"
                                                 << QStringList { "ProtectHome=read-only" } << QStringList { "ProtectHome=yes" };
    // An empty account runs the daemon as root, so no User line is expected, and its bounding set
    // lists just the given capabilities, separated by spaces.
    QTest::newRow("root keeping two capabilities")
        << QString() << QStringList { "CAP_SETUID", "CAP_SETGID" } << "/opt/ormix"
        << QStringList { "CapabilityBoundingSet=CAP_SETUID CAP_SETGID", "ProtectHome=yes" }
        << QStringList { "User=", "NoNewPrivileges=yes", "CapabilityBoundingSet=" };
}

// What systemd offers a daemon of either kind; every unit gets the common part.
void tst_ServiceManager::unitConfinesTheDaemon()
{
    QFETCH(QString, account);
    QFETCH(QStringList, capabilities);
    QFETCH(QString, folder);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, absent);

    Platform::ServiceDescription service = relay(folder + QStringLiteral("/bin/ormixRelay"), folder);
    service.account = account;
    service.capabilities = capabilities;
    QCOMPARE(Platform::installService(service).failure, Platform::ServiceManagerResult::NoFailure);

    // Comparing whole lines keeps "CapabilityBoundingSet=" from matching
    // "CapabilityBoundingSet=CAP_SETUID CAP_SETGID".
    const QStringList text = QString::fromUtf8(unitText()).split(QLatin1Char('\n'));
    for (const char* common : { "UMask=0007", "ProtectSystem=strict", "PrivateTmp=yes", "ProtectKernelTunables=yes",
                                "ProtectKernelModules=yes", "ProtectKernelLogs=yes", "ProtectControlGroups=yes",
                                "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK", "RestrictSUIDSGID=yes",
                                "RestrictRealtime=yes", "LockPersonality=yes", "SystemCallFilter=@system-service" })
        lines.append(QLatin1String(common));
    for (const QString& line : qAsConst(lines))
        QVERIFY2(text.contains(line), qPrintable(line));
    for (const QString& line : qAsConst(absent))
        QVERIFY2(!text.contains(line), qPrintable(line));
}

void tst_ServiceManager::controlCharacterIsRefused()
{
    // A newline in the path would start a directive of its own; installService must refuse it and
    // leave no file behind.
    const Platform::ServiceManagerResult result = Platform::installService(relay(QStringLiteral("/opt/ormix\nExecStartPre=/bin/evil")));
    QCOMPARE(result.failure, Platform::ServiceManagerResult::CreateFailed);
    QVERIFY(QDir(m_units->path()).isEmpty());
}

void tst_ServiceManager::notifyReachesSocket_data()
{
    QTest::addColumn<bool>("abstract");
    QTest::newRow("path") << false;
    QTest::newRow("abstract namespace") << true;
}

void tst_ServiceManager::notifyReachesSocket()
{
    QFETCH(bool, abstract);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The process id keeps two concurrent runs from binding the same abstract name.
    const QByteArray name = abstract ? QByteArray("ormix-test-") + QByteArray::number(QCoreApplication::applicationPid())
                                     : QFile::encodeName(dir.filePath(QStringLiteral("notify")));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    int offset = abstract ? 1 : 0; // an abstract name starts with a zero byte
    memcpy(address.sun_path + offset, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    QVERIFY(fd >= 0);
    // The length covers only the bytes used, because in the abstract namespace trailing zero bytes
    // would be part of the name; a 15-byte name gives the offset of sun_path plus 16.
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(offset + name.size()));
    QVERIFY(::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0);

    // A leading "@" marks an abstract address, and notifyServiceManager must turn it into the
    // leading zero byte bound above.
    qputenv("NOTIFY_SOCKET", (abstract ? QByteArray("@") : QByteArray()) + name);
    QVERIFY(Platform::isManagedService());
    QCOMPARE(Platform::notifyServiceManager("READY=1"), 0);

    pollfd entry { fd, POLLIN, 0 };
    QCOMPARE(::poll(&entry, 1, 5000), 1);
    char buffer[64];
    const ssize_t size = ::recv(fd, buffer, sizeof(buffer), 0);
    ::close(fd);
    // A failed recv returns -1, which is clamped to an empty array so the comparison fails
    // cleanly.
    QCOMPARE(QByteArray(buffer, int(qMax<ssize_t>(size, 0))), QByteArray("READY=1"));
}

void tst_ServiceManager::notifyRefusesOtherAddresses_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<bool>("managed");

    // A set variable counts as managed even when delivery must fail: a relative path, a path with
    // no listener, and a 201-byte path longer than sun_path.
    QTest::newRow("unset") << QByteArray() << false;
    QTest::newRow("relative path") << QByteArray("notify") << true;
    QTest::newRow("no listener") << QByteArray("/nonexistent/notify") << true;
    QTest::newRow("too long") << QByteArray("/") + QByteArray(200, 'x') << true;
}

void tst_ServiceManager::notifyRefusesOtherAddresses()
{
    QFETCH(QByteArray, address);
    QFETCH(bool, managed);

    // The variable is cleared explicitly because notifyReachesSocket leaves it set in this
    // process.
    if (address.isEmpty())
        qunsetenv("NOTIFY_SOCKET");
    else
        qputenv("NOTIFY_SOCKET", address);
    QCOMPARE(Platform::isManagedService(), managed);
    // Every row, managed or not, must report failure with a non-zero result.
    QVERIFY(Platform::notifyServiceManager("READY=1") != 0);
}

QTEST_GUILESS_MAIN(tst_ServiceManager)
#include "tst_servicemanager.moc"
