// Guards the link with the smallest packets the settings allow (32 bytes a write to the
// line, 22 of data) and the largest block: a block and the transport's header would take
// more numbers than the receiver's window holds, so the link must offer less per write;
// otherwise the packets beyond the window are confirmed, dropped and lost.
#include "clinkfixture.h"
#include "ctestinstallation.h"

#include <QRandomGenerator>
#include <QTest>

class tst_ComSmallPackets : public QObject
{
    Q_OBJECT

private slots:
    void largestBlockInSmallestPackets();
};

void tst_ComSmallPackets::largestBlockInSmallestPackets()
{
    CTestInstallation installation;
    installation.writeSetting(QStringLiteral("Details/linkSerialMaxBytesToWrite"), 32);
    installation.writeSetting(QStringLiteral("Details/linkSerialResendInterval"), 300);
    installation.writeSetting(QStringLiteral("Details/linkSerialConfirmationInterval"), 50);
    CComChannel::setBlockSize(4096);
    CLinkPair<CComChannel> pair;
    // Every seventh frame from A is lost once, so the window starts behind the newest.
    auto seen = std::make_shared<QSet<int>>();
    pair.cable.setFrameFilter([seen](CNullModem::Side from, const QByteArray& frame) -> QList<QByteArray> {
        const int number = quint8(frame[2]);
        if (from == CNullModem::B || quint8(frame[1]) != CComPacket::Data || number % 7 != 3 || seen->contains(number))
            return { frame };
        seen->insert(number);
        return {};
    });
    QVERIFY(pair.start());
    const int offer = pair.a->freeWriteSpace();
    QVERIFY2(offer > 0 && offer < 4096, qPrintable(QString::number(offer)));

    QByteArray data(24000, Qt::Uninitialized);
    QRandomGenerator generator(32);
    for (char& byte : data)
        byte = char(generator.bounded(256));
    QByteArray received;
    QVERIFY(pair.transfer(data, 30000, &received));
    QVERIFY(received == data);
}

QTEST_GUILESS_MAIN(tst_ComSmallPackets)
#include "tst_comsmallpackets.moc"
