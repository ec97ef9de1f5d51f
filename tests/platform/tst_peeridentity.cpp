// Guards who the kernel says is at the other end of a local connection: the peer's
// own account while its socket is established, and nobody once the peer has closed
// (its socket then lingers orphaned, listed with root as owner).

#include "peeridentity.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

#include <unistd.h>

class tst_PeerIdentity : public QObject
{
    Q_OBJECT

private slots:
    void ownerOfTheConnection_data();
    void ownerOfTheConnection();
};

void tst_PeerIdentity::ownerOfTheConnection_data()
{
    QTest::addColumn<bool>("peerCloses");
    QTest::addColumn<bool>("known");

    QTest::newRow("established") << false << true;
    QTest::newRow("peer closed") << true << false;
}

void tst_PeerIdentity::ownerOfTheConnection()
{
    QFETCH(bool, peerCloses);
    QFETCH(bool, known);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(client.waitForConnected(5000));
    QVERIFY(server.waitForNewConnection(5000));
    std::unique_ptr<QTcpSocket> accepted(server.nextPendingConnection());
    QVERIFY(accepted);
    if (peerCloses) {
        client.close();
        // No events here, so that our end keeps its descriptor while the kernel
        // moves the peer's orphaned end on from established.
        QThread::msleep(200);
    }
    uint userId = uint(-1);
    QCOMPARE(Platform::tcpPeerOwner(accepted->socketDescriptor(), &userId), known);
    if (known)
        QCOMPARE(userId, uint(::geteuid()));
}

QTEST_GUILESS_MAIN(tst_PeerIdentity)
#include "tst_peeridentity.moc"
