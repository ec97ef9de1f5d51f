// Guards the single-start protection: the command frames written out from the
// protocol's table, the reader's handling of split, joined, unknown and oversized
// frames, the hub's relay, which reaches only the sender's own account, and the list
// of instances, which tells each account of its own alone, under the user and level
// the kernel gives, and lets in no account of no level (clients run as other accounts
// through setpriv).

#include "cormixsingleappclient.h"
#include "cormixsingleappserver.h"
#include "csacommandactivate.h"
#include "csacommandclose.h"
#include "csacommandotherinstance.h"
#include "csacommandversion.h"
#include "csecuritytestclient.h"
#include "ctestinstallation.h"
#include "peeridentity.h"
#include "requireroot.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Two connected sockets in this thread.
struct SocketPair
{
    SocketPair()
    {
        server.listen(QHostAddress::LocalHost);
        writer.connectToHost(QHostAddress::LocalHost, server.serverPort());
        writer.waitForConnected(5000);
        server.waitForNewConnection(5000);
        reader.reset(server.nextPendingConnection());
    }

    // Writes bytes and waits until the reader has them all.
    void deliver(const QByteArray& bytes)
    {
        const qint64 before = reader->bytesAvailable();
        writer.write(bytes);
        writer.waitForBytesWritten(5000);
        while (reader->bytesAvailable() < before + bytes.size() && reader->waitForReadyRead(5000)) {
        }
    }

    QTcpServer server;
    QTcpSocket writer;
    std::unique_ptr<QTcpSocket> reader;
};

// The tree's level 0 is root's and level 1 nobody's, so that the hub lets nobody in.
bool giveLevelToNobody(const CTestInstallation& tree)
{
    const QByteArray level = QFile::encodeName(tree.path(QStringLiteral("data/1")));
    return ::chmod(QFile::encodeName(tree.root()).constData(), 0755) == 0 && QDir().mkpath(tree.path(QStringLiteral("data/0")))
        && QDir().mkpath(QFile::decodeName(level))
        && ::chown(level.constData(), 65534, 65534) == 0 && ::chmod(level.constData(), 0700) == 0;
}

// The probe client's hub listing as the account, for the time.
void startLister(QProcess& lister, const CTestInstallation& tree, const QString& account, quint16 port, const QString& sid)
{
    lister.start(QStringLiteral("setpriv"), { QStringLiteral("--reuid=") + account, QStringLiteral("--regid=") + account,
                                             QStringLiteral("--clear-groups"), QStringLiteral(SECURITY_CLIENT_PROBE), tree.binDir(),
                                             QStringLiteral("hublist"), QString::number(port), sid, QStringLiteral("3000") });
}

} // namespace

class tst_SingleApp : public QObject
{
    Q_OBJECT

private slots:
    void commandFramesMatchGoldenBytes_data();
    void commandFramesMatchGoldenBytes();
    void commandsReadAcrossPartialDeliveries();
    void hostileFrames_data();
    void hostileFrames();
    void hubRelaysWithinOneAccount();
    void hubTellsEachAccountOfItsOwnAlone();
};

void tst_SingleApp::commandFramesMatchGoldenBytes_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("expected");

    CSACommandVersion version;
    version.version = 1;
    version.source = 0;
    version.target = 3;
    QTest::newRow("version") << version.toFrame() << hex("0000000D 00 00000000 00000003 00000001");
    QTest::newRow("activate as made") << CSACommandActivate().toFrame() << hex("00000009 03 FFFFFFFE FFFFFFFE");
    QTest::newRow("no other instances") << CSACommandOtherInstance().toFrame() << hex("0000000D 02 FFFFFFFE FFFFFFFE 00000000");
}

void tst_SingleApp::commandFramesMatchGoldenBytes()
{
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, expected);
    QCOMPARE(frame.toHex(), expected.toHex());
}

void tst_SingleApp::commandsReadAcrossPartialDeliveries()
{
    SocketPair pair;
    CSACommandHello hello;
    hello.user = QStringLiteral("оператор");
    hello.secrecy = 2;
    hello.time = QDateTime(QDate(2026, 12, 13), QTime(10, 0), Qt::UTC);
    CSACommandOtherInstance others;
    others.instances.append(std::make_shared<CSACommandHello>());
    const QByteArray first = hello.toFrame();

    std::unique_ptr<CSingleApplicationCommand> command;
    pair.deliver(first.left(7));
    QCOMPARE(CSingleApplicationCommand::receive(pair.reader.get(), &command), CSingleApplicationCommand::Nothing);
    pair.deliver(first.mid(7) + hex("00000009 07 00000000 00000000") + others.toFrame());
    QCOMPARE(CSingleApplicationCommand::receive(pair.reader.get(), &command), CSingleApplicationCommand::Command);
    const auto* read = static_cast<CSACommandHello*>(command.get());
    QCOMPARE(read->user, hello.user);
    QCOMPARE(read->secrecy, 2);
    QCOMPARE(read->time, hello.time);
    QCOMPARE(CSingleApplicationCommand::receive(pair.reader.get(), &command), CSingleApplicationCommand::Dropped);
    QCOMPARE(CSingleApplicationCommand::receive(pair.reader.get(), &command), CSingleApplicationCommand::Command);
    QCOMPARE(static_cast<CSACommandOtherInstance*>(command.get())->instances.size(), 1);
    QCOMPARE(static_cast<CSACommandOtherInstance*>(command.get())->instances.first()->secrecy, -1);
    QCOMPARE(CSingleApplicationCommand::receive(pair.reader.get(), &command), CSingleApplicationCommand::Nothing);
}

void tst_SingleApp::hostileFrames_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("result");

    QTest::newRow("length above 64 KiB") << hex("00010001") << int(CSingleApplicationCommand::BadFrame);
    QTest::newRow("negative length") << hex("FFFFFFF0") << int(CSingleApplicationCommand::BadFrame);
    QTest::newRow("count beyond the frame") << hex("0000000D 02 00000000 00000000 7FFFFFFF") << int(CSingleApplicationCommand::Dropped);
    // A hello whose time names a zone: Qt's own reader would open that zone's file.
    QTest::newRow("time in a named zone")
        << hex("00000024 01 00000000 00000000 FFFFFFFF FFFFFFFF FFFFFFFF 0000000000253D8C 00000000 03 00000000")
        << int(CSingleApplicationCommand::Dropped);
}

void tst_SingleApp::hostileFrames()
{
    QFETCH(QByteArray, frame);
    QFETCH(int, result);
    SocketPair pair;
    pair.deliver(frame);
    std::unique_ptr<CSingleApplicationCommand> command;
    QCOMPARE(int(CSingleApplicationCommand::receive(pair.reader.get(), &command)), result);
    QVERIFY(!command);
}

void tst_SingleApp::hubRelaysWithinOneAccount()
{
    if (::geteuid() != 0)
        QSKIP("Needs root to run an instance as another user.");
    CTestInstallation tree;
    QVERIFY(giveLevelToNobody(tree));
    tree.writeSetting(QStringLiteral("Ports/singleAppIpcPort"), freePort());
    COrmixSingleAppServer hub;
    QVERIFY(hub.start());

    COrmixSingleAppClient first;
    COrmixSingleAppClient second;
    QSignalSpy firstActivated(&first, &COrmixSingleAppClient::activateApp);
    QSignalSpy secondActivated(&second, &COrmixSingleAppClient::activateApp);
    QSignalSpy firstClosed(&first, &COrmixSingleAppClient::closeApp);
    QSignalSpy secondClosed(&second, &COrmixSingleAppClient::closeApp);
    first.start();
    second.start();

    // Instance 3, another account: it asks every other instance to close after 1 s.
    QProcess other;
    other.start(QStringLiteral("setpriv"), { QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                            QStringLiteral("--clear-groups"), QStringLiteral(SECURITY_CLIENT_PROBE),
                                            tree.binDir(), QStringLiteral("singleapp"), QStringLiteral("2500"),
                                            QStringLiteral("1000") });
    QVERIFY(other.waitForStarted(5000));
    QTest::qWait(500);

    const QList<int> targets { -1, 2, 1, 7 };
    for (int target : targets) {
        CSACommandActivate activate;
        activate.target = target;
        first.sendCommand(activate);
    }
    QTRY_COMPARE_WITH_TIMEOUT(secondActivated.count(), 2, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(other.state() == QProcess::NotRunning, 10000);
    QCOMPARE(firstActivated.count(), 0);
    QCOMPARE(secondActivated.count(), 2);
    QCOMPARE(firstClosed.count() + secondClosed.count(), 0);
    QCOMPARE(QString::fromUtf8(other.readAllStandardOutput()), QString());
}

// Root's two instances, two of nobody's (level 1) and one of an account of no level,
// each with a text of its own: each account is told of its own other instance alone,
// under the user and level the kernel gives it; the account of no level is not let in.
void tst_SingleApp::hubTellsEachAccountOfItsOwnAlone()
{
    REQUIRE_ROOT("This case runs instances as other users and needs root; run the tests as root.",
                 "Needs root to run instances as other users.");
    CTestInstallation tree;
    QVERIFY(giveLevelToNobody(tree));
    tree.writeSetting(QStringLiteral("Ports/singleAppIpcPort"), freePort());
    COrmixSingleAppServer hub;
    QVERIFY(hub.start());
    // The port is read once per process.
    const quint16 port = hub.serverPort();

    const QStringList accounts { QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("65534"), QStringLiteral("65534"),
                                 QStringLiteral("4246") };
    std::vector<std::unique_ptr<QProcess>> listers;
    for (int i = 0; i < accounts.size(); ++i) {
        listers.push_back(std::make_unique<QProcess>());
        startLister(*listers.back(), tree, accounts.at(i), port, QStringLiteral("TEXT-%1").arg(i));
    }
    const auto ended = [&] {
        for (const auto& lister : listers) {
            if (lister->state() != QProcess::NotRunning)
                return false;
        }
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(ended(), 20000);

    const QString nobody = Platform::userNameOf(65534);
    const QList<QStringList> told {
        { QStringLiteral("root 0 TEXT-1") }, { QStringLiteral("root 0 TEXT-0") },
        { nobody + QStringLiteral(" 1 TEXT-3") }, { nobody + QStringLiteral(" 1 TEXT-2") },
        { QStringLiteral("REFUSED") },
    };
    for (int i = 0; i < accounts.size(); ++i)
        QCOMPARE(QString::fromUtf8(listers.at(size_t(i))->readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts).join(QLatin1Char('|')), told.at(i).join(QLatin1Char('|')));
}

QTEST_GUILESS_MAIN(tst_SingleApp)
#include "tst_singleapp.moc"
