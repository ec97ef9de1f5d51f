// Guards the serial link's throughput on a noisy line: a mebibyte crosses the null-modem
// cable at a bit-error rate of 1e-4 intact and in reasonable time, and the payload per
// byte on the line is reported. The link's timers are set short, as far as their ranges
// allow, so that the case stays quick.
#include "clinkfixture.h"
#include "ctestinstallation.h"

#include <QRandomGenerator>
#include <QTest>

class tst_ComThroughput : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void mebibyteAtBitErrorRate1e4();

private:
    std::unique_ptr<CTestInstallation> m_installation;
};

void tst_ComThroughput::initTestCase()
{
    m_installation.reset(new CTestInstallation);
    m_installation->writeSetting(QStringLiteral("Details/linkSerialResendInterval"), 100);
    m_installation->writeSetting(QStringLiteral("Details/linkSerialConfirmationInterval"), 50);
    m_installation->writeSetting(QStringLiteral("Details/linkSerialMaxBytesInQueue"), 131072);
}

void tst_ComThroughput::mebibyteAtBitErrorRate1e4()
{
    CComChannel::setBlockSize(1024);
    CLinkPair<CComChannel> pair;
    pair.cable.setBitErrorRate(1e-4);
    QVERIFY(pair.start());
    QByteArray data(1 << 20, Qt::Uninitialized);
    QRandomGenerator generator(21);
    generator.fillRange(reinterpret_cast<quint32*>(data.data()), data.size() / 4);

    QElapsedTimer timer;
    timer.start();
    QByteArray received;
    QVERIFY(pair.transfer(data, 60000, &received));
    QVERIFY(received == data);
    const double forward = double(pair.cable.bytesWritten(CNullModem::A));
    const double back = double(pair.cable.bytesWritten(CNullModem::B));
    qInfo("1 MiB at BER 1e-4, block 1024: %lld ms, payload per line byte %.4f (forward), %.4f (both ways)",
          timer.elapsed(), data.size() / forward, data.size() / (forward + back));
}

QTEST_GUILESS_MAIN(tst_ComThroughput)
#include "tst_comthroughput.moc"
