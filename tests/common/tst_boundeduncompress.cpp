// Guards the expansion of stored or received compressed records: a forged size header
// or a small bomb never makes the process allocate beyond the bound.
#include "globaldata.h"

#include <QtEndian>
#include <QtTest>

class tst_BoundedUncompress : public QObject
{
    Q_OBJECT

private slots:
    void cases_data();
    void cases();
};

void tst_BoundedUncompress::cases_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("maxSize");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray text("a record of a few bytes");
    QTest::newRow("round trip") << qCompress(text) << 1024 << text;
    QTest::newRow("exactly the bound") << qCompress(QByteArray(1024, 'x')) << 1024 << QByteArray(1024, 'x');
    QTest::newRow("too short") << QByteArray("\x00\x01", 2) << 1024 << QByteArray();
    QTest::newRow("not compressed") << QByteArray("\x00\x00\x00\x05hello", 9) << 1024 << QByteArray();

    QByteArray forged = qCompress(text);
    qToBigEndian<quint32>(0x7FFFFFFF, forged.data());
    QTest::newRow("forged huge size") << forged << 1024 << QByteArray();

    // Claims 16 bytes, expands to 4 MiB.
    QByteArray bomb = qCompress(QByteArray(4 << 20, '\0'));
    qToBigEndian<quint32>(16, bomb.data());
    QTest::newRow("bomb behind a small claim") << bomb << (1 << 20) << QByteArray();
}

void tst_BoundedUncompress::cases()
{
    QFETCH(QByteArray, data);
    QFETCH(int, maxSize);
    QFETCH(QByteArray, expected);
    const QByteArray result = Global::boundedUncompress(data, maxSize);
    QCOMPARE(result, expected);
    QCOMPARE(result.isNull(), expected.isNull());
}

QTEST_GUILESS_MAIN(tst_BoundedUncompress)
#include "tst_boundeduncompress.moc"
