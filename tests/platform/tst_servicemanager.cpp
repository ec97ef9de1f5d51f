// Guards the service-manager layer: unit files the manager reads as we meant them
// whatever the program's path, and state reports that reach both kinds of socket
// address the manager hands out.

#include "servicemanager.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

class tst_ServiceManager : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void unitFileQuotesProgramPath_data();
    void unitFileQuotesProgramPath();
    void controlCharacterIsRefused();
    void notifyReachesSocket_data();
    void notifyReachesSocket();
    void notifyRefusesOtherAddresses_data();
    void notifyRefusesOtherAddresses();

private:
    static Platform::ServiceDescription relay(const QString& programPath);

    std::unique_ptr<QTemporaryDir> m_units;
};

void tst_ServiceManager::init()
{
    m_units = std::make_unique<QTemporaryDir>();
    QVERIFY(m_units->isValid());
    qputenv("ORMIX_UNIT_DIR", QFile::encodeName(m_units->path()));
}

Platform::ServiceDescription tst_ServiceManager::relay(const QString& programPath)
{
    Platform::ServiceDescription service;
    service.name = QStringLiteral("ormixRelay");
    service.displayName = QStringLiteral("Relay at 100%");
    service.description = QStringLiteral("Moves messages");
    service.programPath = programPath;
    return service;
}

void tst_ServiceManager::unitFileQuotesProgramPath_data()
{
    QTest::addColumn<QString>("programPath");
    QTest::addColumn<QByteArray>("execStart");

    QTest::newRow("plain") << "/opt/ormix/bin/ormixRelay" << QByteArray("ExecStart=\"/opt/ormix/bin/ormixRelay\"\n");
    QTest::newRow("space") << "/opt/my ormix/bin/ormixRelay" << QByteArray("ExecStart=\"/opt/my ormix/bin/ormixRelay\"\n");
    QTest::newRow("specifier and variable") << "/opt/%h/$HOME/ormixRelay"
                                            << QByteArray("ExecStart=\"/opt/%%h/$$HOME/ormixRelay\"\n");
    QTest::newRow("quote and backslash") << "/opt/a\"b\\c/ormixRelay"
                                         << QByteArray("ExecStart=\"/opt/a\\\"b\\\\c/ormixRelay\"\n");
}

void tst_ServiceManager::unitFileQuotesProgramPath()
{
    QFETCH(QString, programPath);
    QFETCH(QByteArray, execStart);

    QCOMPARE(Platform::installService(relay(programPath)).failure, Platform::ServiceManagerResult::NoFailure);

    QFile unit(m_units->filePath(QStringLiteral("ormixRelay.service")));
    QVERIFY(unit.open(QIODevice::ReadOnly));
    QCOMPARE(unit.readAll(), QByteArray("[Unit]\n# Moves messages\nDescription=Relay at 100%%\n\n[Service]\nType=notify\n")
                                 + execStart
                                 + "KillMode=process\nRestart=no\n\n[Install]\nWantedBy=multi-user.target\n");
}

void tst_ServiceManager::controlCharacterIsRefused()
{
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
    const QByteArray name = abstract ? QByteArray("ormix-test-") + QByteArray::number(QCoreApplication::applicationPid())
                                     : QFile::encodeName(dir.filePath(QStringLiteral("notify")));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    int offset = abstract ? 1 : 0; // an abstract name starts with a zero byte
    memcpy(address.sun_path + offset, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    QVERIFY(fd >= 0);
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(offset + name.size()));
    QVERIFY(::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0);

    qputenv("NOTIFY_SOCKET", (abstract ? QByteArray("@") : QByteArray()) + name);
    QVERIFY(Platform::isManagedService());
    QCOMPARE(Platform::notifyServiceManager("READY=1"), 0);

    pollfd entry { fd, POLLIN, 0 };
    QCOMPARE(::poll(&entry, 1, 5000), 1);
    char buffer[64];
    const ssize_t size = ::recv(fd, buffer, sizeof(buffer), 0);
    ::close(fd);
    QCOMPARE(QByteArray(buffer, int(qMax<ssize_t>(size, 0))), QByteArray("READY=1"));
}

void tst_ServiceManager::notifyRefusesOtherAddresses_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<bool>("managed");

    QTest::newRow("unset") << QByteArray() << false;
    QTest::newRow("relative path") << QByteArray("notify") << true;
    QTest::newRow("no listener") << QByteArray("/nonexistent/notify") << true;
    QTest::newRow("too long") << QByteArray("/") + QByteArray(200, 'x') << true;
}

void tst_ServiceManager::notifyRefusesOtherAddresses()
{
    QFETCH(QByteArray, address);
    QFETCH(bool, managed);

    if (address.isEmpty())
        qunsetenv("NOTIFY_SOCKET");
    else
        qputenv("NOTIFY_SOCKET", address);
    QCOMPARE(Platform::isManagedService(), managed);
    QVERIFY(Platform::notifyServiceManager("READY=1") != 0);
}

QTEST_GUILESS_MAIN(tst_ServiceManager)
#include "tst_servicemanager.moc"
