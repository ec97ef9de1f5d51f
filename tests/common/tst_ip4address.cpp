// Guards the reading of a typed IPv4 address: octets are decimal whatever their
// leading zeros (the resolver's rules would read "010" as octal eight), and nothing
// but four octets of one to three digits passes.
#include "globaladdress.h"

#include <QtTest>

class tst_Ip4Address : public QObject
{
    Q_OBJECT

private slots:
    void octetsAreDecimalAndMalformedAddressesRefused_data();
    void octetsAreDecimalAndMalformedAddressesRefused();
};

void tst_Ip4Address::octetsAreDecimalAndMalformedAddressesRefused_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("address"); // empty: refused
    QTest::newRow("plain") << "192.168.1.10" << "192.168.1.10";
    QTest::newRow("zero-padded octet is decimal") << "10.0.010.0" << "10.0.10.0";
    QTest::newRow("all padded") << "010.000.008.009" << "10.0.8.9";
    QTest::newRow("zeros") << "0.0.0.0" << "0.0.0.0";
    QTest::newRow("broadcast") << "255.255.255.255" << "255.255.255.255";
    QTest::newRow("octet above 255") << "10.0.256.1" << "";
    QTest::newRow("four digits") << "10.0.0010.1" << "";
    QTest::newRow("three octets") << "10.0.1" << "";
    QTest::newRow("five octets") << "10.0.0.1.2" << "";
    QTest::newRow("empty octet") << "10..0.1" << "";
    QTest::newRow("hexadecimal") << "0x0a.0.0.1" << "";
    QTest::newRow("one number") << "167772161" << "";
    QTest::newRow("sign") << "10.0.+1.1" << "";
    QTest::newRow("blank") << " 10.0.0.1" << "";
    QTest::newRow("other digits") << QString::fromUtf8("10.0.0.\u0661") << "";
    QTest::newRow("empty") << "" << "";
}

void tst_Ip4Address::octetsAreDecimalAndMalformedAddressesRefused()
{
    QFETCH(QString, text);
    QFETCH(QString, address);
    const QHostAddress untouched(QStringLiteral("1.2.3.4"));
    QHostAddress parsed = untouched;
    QCOMPARE(Global::parseIp4Address(text, &parsed), !address.isEmpty());
    QCOMPARE(parsed, address.isEmpty() ? untouched : QHostAddress(address));
}

QTEST_MAIN(tst_Ip4Address)
#include "tst_ip4address.moc"
