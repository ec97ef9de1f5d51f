// The device registry the channel editors of every panel library share: a port is
// claimed once per channel type, and another type's claim is seen.
#include "cchanneluseddevices.h"

#include <QtTest>

// Each test builds its own registry, so nothing carries over from one test to the next.
class TestChannelUsedDevices : public QObject
{
    Q_OBJECT

private slots:
    void addingTwiceKeepsOneEntry();
    void otherTypesAreSeen();
    void removingLeavesOtherChannelsDevices();
    void lettersCaseMakesAnotherDevice();
};

namespace {

// The tests do not depend on the order in which channelsUsing lists the types; sorting makes the
// comparison independent of that order.
QList<int> sorted(QList<int> types)
{
    std::sort(types.begin(), types.end());
    return types;
}

} // namespace

void TestChannelUsedDevices::addingTwiceKeepsOneEntry()
{
    CChannelUsedDevices devices;
    devices.add(2, QStringLiteral("/dev/ttyS0"));
    // The same type and device added twice is a duplicate and still counts as one entry.
    devices.add(2, QStringLiteral("/dev/ttyS0"));
    QCOMPARE(devices.entries().size(), 1);
    // The same device under another type is a second entry, so a port can be listed for two
    // channel types.
    devices.add(3, QStringLiteral("/dev/ttyS0"));
    QCOMPARE(devices.entries().size(), 2);
    QCOMPARE(sorted(devices.channelsUsing(QStringLiteral("/dev/ttyS0"))), QList<int>({ 2, 3 }));
    QVERIFY(devices.channelsUsing(QStringLiteral("/dev/ttyS1")).isEmpty());
}

void TestChannelUsedDevices::otherTypesAreSeen()
{
    CChannelUsedDevices devices;
    devices.add(2, QStringLiteral("X"));
    // A type's own claim does not count as "elsewhere"; type 3 sees type 2's claim, and once both
    // have claimed it, each sees the other's.
    QVERIFY(!devices.isUsedElsewhere(2, QStringLiteral("X")));
    QVERIFY(devices.isUsedElsewhere(3, QStringLiteral("X")));
    devices.add(3, QStringLiteral("X"));
    QVERIFY(devices.isUsedElsewhere(2, QStringLiteral("X")));
}

void TestChannelUsedDevices::removingLeavesOtherChannelsDevices()
{
    CChannelUsedDevices devices;
    devices.add(2, QStringLiteral("A"));
    devices.add(2, QStringLiteral("B"));
    devices.add(3, QStringLiteral("A"));
    devices.add(1, QStringLiteral("TCP 18001"));
    // Removing pairs that were never added (C for type 2, A for type 1) is a no-op, so all four
    // entries stay.
    devices.remove(2, QStringLiteral("C"));
    devices.remove(1, QStringLiteral("A"));
    QCOMPARE(devices.entries().size(), 4);

    // removeChannel drops both of type 2's devices, A and B, and leaves type 3's claim on A.
    devices.removeChannel(2);
    QCOMPARE(devices.channelsUsing(QStringLiteral("A")), QList<int>({ 3 }));
    QVERIFY(devices.channelsUsing(QStringLiteral("B")).isEmpty());
    devices.remove(1, QStringLiteral("TCP 18001"));
    QCOMPARE(devices.entries().size(), 1);
    devices.clear();
    QVERIFY(devices.entries().isEmpty());
}

void TestChannelUsedDevices::lettersCaseMakesAnotherDevice()
{
    CChannelUsedDevices devices;
    devices.add(2, QStringLiteral("/dev/ttyUSB0"));
    // Device names are compared with letter case, so the upper-case spelling matches nothing and
    // removing it leaves the lower-case entry.
    QVERIFY(!devices.isUsedElsewhere(3, QStringLiteral("/dev/TTYUSB0")));
    devices.remove(2, QStringLiteral("/dev/TTYUSB0"));
    QCOMPARE(devices.entries().size(), 1);
}

// No QApplication is created, since the registry needs no event loop or widgets.
QTEST_APPLESS_MAIN(TestChannelUsedDevices)
#include "tst_channeluseddevices.moc"
