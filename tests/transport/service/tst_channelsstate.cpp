// Guards the channels table: its byte form, the order of groups and lines, the
// throttle of its sends, rates over measuring windows of different lengths, and
// unknown row ids.
#include "_ctransportipcproxy.h"
#include "cchannelsstate.h"
#include "ctestinstallation.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// Lets expected bytes be written as hex in groups split by spaces; the spaces are removed before
// decoding, so where they fall only aids reading.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

QByteArray lastTable(const QSignalSpy& spy)
{
    // Returns the first argument of the last channelsState emission; with nothing caught it
    // returns an empty array, so a compare fails instead of calling last() on an empty spy.
    return spy.isEmpty() ? QByteArray() : spy.last().at(0).toByteArray();
}

// The in and out rates of the first line of the first group.
QPair<qint64, qint64> firstLineRates(const QByteArray& table)
{
    QDataStream stream(table);
    qint32 groups, type, lines;
    QString name, state;
    qint64 in = -1, out = -1;
    // Reads in stream order: the group count, the first group's type, name, state and line count,
    // then the first line's name and state before its two rates; name and state are reused because
    // only the rates are returned.
    stream >> groups >> type >> name >> state >> lines >> name >> state >> in >> out;
    return qMakePair(in, out);
}

} // namespace

class tst_ChannelsState : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void tableBytes();
    void rowAddedIsSentAfterShortGap();
    void stateTextIsSentAtOnce();
    void quietTableIsNeverSent();
    void ratesOverWindowsOfDifferentLengths();
    void removingGroupRemovesItsLines();

private:
    std::unique_ptr<CTestInstallation> m_tree;
};

void tst_ChannelsState::initTestCase()
{
    m_tree = std::make_unique<CTestInstallation>();
    // Both intervals are set before any CChannelsState is built; the 5000 ms value is longer than
    // every wait and window in these tests, so it never elapses during one.
    m_tree->writeSetting(QStringLiteral("Details/transportChannelStateUpdateTimeout"), 100);
    m_tree->writeSetting(QStringLiteral("Details/transportSpeedUpdateTimeout"), 5000);
}

void tst_ChannelsState::tableBytes()
{
    // No timers are started, so nothing is sent until the explicit sendData(false); groups arrive
    // in the order 3, 1, 2 and two rows of type 1 follow their group, so the expected bytes fix
    // the order of both groups and lines, and the null state strings cover that form in the
    // stream.
    CChannelsState state;
    QSignalSpy sent(_CTransportIpcProxy::instance(), &_CTransportIpcProxy::channelsState);
    state.addChannel(3, QStringLiteral("C"), QStringLiteral("s"));
    state.addChannel(1, QStringLiteral("A"), QStringLiteral("on"));
    state.addChannel(2, QStringLiteral("B"), QString());
    state.addChannel(1, QStringLiteral("L1"), QStringLiteral("x"));
    state.addChannel(1, QStringLiteral("L2"), QString());
    state.sendData(false);

    const QByteArray expected = hex("00000003"
                                    "00000001 00000002 0041 00000004 006f006e 00000002"
                                    "  00000004 004c0031 00000002 0078 0000000000000000 0000000000000000"
                                    "  00000004 004c0032 ffffffff      0000000000000000 0000000000000000"
                                    "00000002 00000002 0042 ffffffff 00000000"
                                    "00000003 00000002 0043 00000002 0073 00000000");
    QCOMPARE(lastTable(sent), expected);
}

void tst_ChannelsState::rowAddedIsSentAfterShortGap()
{
    CChannelsState state;
    state.startTimers();
    QSignalSpy sent(_CTransportIpcProxy::instance(), &_CTransportIpcProxy::channelsState);
    state.addChannel(1, QStringLiteral("A"), QString());
    // Nothing is sent inside addChannel itself; wait runs the event loop, so the send comes from
    // the started timer.
    QCOMPARE(sent.count(), 0);
    QVERIFY(sent.wait(2000));
    QCOMPARE(lastTable(sent), hex("00000001 00000001 00000002 0041 ffffffff 00000000"));
}

void tst_ChannelsState::stateTextIsSentAtOnce()
{
    CChannelsState state;
    const int id = state.addChannel(1, QStringLiteral("A"), QString());
    // The spy starts after addChannel so it counts only what setChannelState sends, and the count
    // is checked with no event loop run, so that send happens inside the call.
    QSignalSpy sent(_CTransportIpcProxy::instance(), &_CTransportIpcProxy::channelsState);
    state.setChannelState(id, QStringLiteral("on"));
    QCOMPARE(sent.count(), 1);
    QCOMPARE(lastTable(sent), hex("00000001 00000001 00000002 0041 00000004 006f006e 00000000"));
}

void tst_ChannelsState::quietTableIsNeverSent()
{
    CChannelsState state;
    state.startTimers();
    QSignalSpy sent(_CTransportIpcProxy::instance(), &_CTransportIpcProxy::channelsState);
    state.addChannel(1, QStringLiteral("A"), QString());
    QVERIFY(sent.wait(2000));
    // After the first send, six 100 ms intervals pass with no change, and none of them may send.
    sent.clear();
    QTest::qWait(600);
    QCOMPARE(sent.count(), 0);
}

void tst_ChannelsState::ratesOverWindowsOfDifferentLengths()
{
    CChannelsState state;
    state.startTimers();
    state.addChannel(1, QStringLiteral("A"), QString());
    const int line = state.addChannel(1, QStringLiteral("L"), QString());
    QSignalSpy sent(_CTransportIpcProxy::instance(), &_CTransportIpcProxy::channelsState);

    // For each window the rate must lie between bytes times 1000 over the longest timing and over
    // the shortest. For 60000 bytes in a 200 ms window, an outer reading of 203 ms gives a floor
    // of 295566 per second and an inner reading of 200 ms a ceiling of 300000.
    for (const int windowMs : { 200, 600 }) {
        QElapsedTimer outer;
        outer.start();
        state.sendData(true); // opens the window
        QElapsedTimer inner;
        inner.start();
        state.addChannelInSpeed(line, 60000);
        state.addChannelOutSpeed(line, 30000);
        QTest::qSleep(windowMs);
        const qint64 shortest = inner.elapsed();
        state.sendData(true);
        const qint64 longest = outer.elapsed();

        const QPair<qint64, qint64> rates = firstLineRates(lastTable(sent));
        QVERIFY2(rates.first >= 60000 * 1000 / longest && rates.first <= 60000 * 1000 / shortest,
                 qPrintable(QString::number(rates.first)));
        QVERIFY(rates.second >= 30000 * 1000 / longest && rates.second <= 30000 * 1000 / shortest);

        // sendData(false) repeats the rates just sent, so it does not close a window the way
        // sendData(true) does.
        state.sendData(false);
        QCOMPARE(firstLineRates(lastTable(sent)), rates);
    }
}

void tst_ChannelsState::removingGroupRemovesItsLines()
{
    CChannelsState state;
    const int group = state.addChannel(2, QStringLiteral("B"), QString());
    const int line = state.addChannel(2, QStringLiteral("L"), QString());
    state.addChannel(1, QStringLiteral("A"), QString());
    // The group is removed before the spy starts; its line's id is not fixed, so that warning is
    // matched by a pattern, while 99 was never handed out.
    state.removeChannel(group);
    QSignalSpy sent(_CTransportIpcProxy::instance(), &_CTransportIpcProxy::channelsState);

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^CChannelsState::addChannelInSpeed: Invalid channel id \\d+$"));
    state.addChannelInSpeed(line, 10);
    QTest::ignoreMessage(QtWarningMsg, "CChannelsState::setChannelState: Invalid channel id 99");
    state.setChannelState(99, QStringLiteral("x"));
    QTest::ignoreMessage(QtWarningMsg, "CChannelsState::removeChannel: Invalid channel id 99");
    state.removeChannel(99);
    // Calls with unknown ids send nothing; the final table equals the one-group table of
    // rowAddedIsSentAfterShortGap, so the removed group's line went with it.
    QCOMPARE(sent.count(), 0);
    state.sendData(false);
    QCOMPARE(lastTable(sent), hex("00000001 00000001 00000002 0041 ffffffff 00000000"));
}

QTEST_GUILESS_MAIN(tst_ChannelsState)
#include "tst_channelsstate.moc"
