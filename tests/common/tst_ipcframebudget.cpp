// Guards the memory a peer's unfinished IPC frames may hold: a body is read only once
// its length fits the account's share of the budget, other accounts are not held up by
// one that fills its share, and what a frame took comes back once it has been handled.

#include "cipcframebudget.h"
#include "cipcframereader.h"

#include <QBuffer>
#include <QtEndian>
#include <QtTest>

namespace {

const qint32 Body = 1000;

// A device holding the whole frame of a body of that size.
struct _CFrameStream
{
    explicit _CFrameStream(qint32 size)
    {
        QByteArray frame(4 + size, 'x');
        qToBigEndian<qint32>(size, frame.data());
        bytes = frame;
        device.setBuffer(&bytes);
        device.open(QIODevice::ReadOnly);
    }
    QByteArray bytes;
    QBuffer device;
};

} // namespace

class tst_IpcFrameBudget : public QObject
{
    Q_OBJECT

private slots:
    void unfinishedFramesHoldOnlyTheirAccountsShare();
};

void tst_IpcFrameBudget::unfinishedFramesHoldOnlyTheirAccountsShare()
{
    auto budget = std::make_shared<CIpcFrameBudget>(Body, 2 * Body);
    CIpcFrameReader first(4 * Body);
    CIpcFrameReader second(4 * Body);
    CIpcFrameReader other(4 * Body);
    first.setBudget(budget, 1);
    second.setBudget(budget, 1);
    other.setBudget(budget, 2);
    _CFrameStream a(Body);
    _CFrameStream b(Body);
    _CFrameStream c(Body);
    QByteArray body;

    QCOMPARE(first.read(a.device, &body), CIpcFrameReader::Frame);
    // The first body is being handled: account 1 has no room, account 2 has.
    QCOMPARE(second.read(b.device, &body), CIpcFrameReader::NeedMore);
    QVERIFY(second.waitsForBudget());
    QCOMPARE(b.device.bytesAvailable(), qint64(Body));
    QCOMPARE(other.read(c.device, &body), CIpcFrameReader::Frame);
    // Asked for its next frame, the first reader gives its share back.
    QCOMPARE(first.read(a.device, &body), CIpcFrameReader::NeedMore);
    QCOMPARE(second.read(b.device, &body), CIpcFrameReader::Frame);
    QCOMPARE(body, QByteArray(Body, 'x'));
    // A frame larger than the share never fits, and reading it never starts.
    _CFrameStream large(Body + 1);
    CIpcFrameReader third(4 * Body);
    third.setBudget(budget, 3);
    QCOMPARE(third.read(large.device, &body), CIpcFrameReader::NeedMore);
    QCOMPARE(large.device.bytesAvailable(), qint64(Body + 1));
}

QTEST_GUILESS_MAIN(tst_IpcFrameBudget)
#include "tst_ipcframebudget.moc"
