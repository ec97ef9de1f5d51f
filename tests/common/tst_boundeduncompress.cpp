// Guards the expansion of stored or received compressed records: a forged size header
// or a small bomb never makes the process allocate beyond the bound.
#include "globaldata.h"
#include "undersanitizer.h"

#include <QtEndian>
#include <QtTest>

#include <sys/resource.h>
#include <zlib.h>

namespace {

// qCompress's form of `size` zero bytes, made without holding them, behind a small claim.
QByteArray zeroBomb(qint64 size)
{
    // The first four bytes are qCompress's big-endian size header; here it claims 16 bytes
    // whatever the stream expands to.
    QByteArray out(4, '\0');
    qToBigEndian<quint32>(16, out.data());
    z_stream stream {};
    deflateInit(&stream, 1);
    // The same 1 MiB of zeros is fed again and again, so the input is never held in full.
    const QByteArray zeros(1 << 20, '\0');
    char buffer[1 << 16];
    for (qint64 fed = 0; fed < size; fed += zeros.size()) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.constData()));
        stream.avail_in = uInt(zeros.size());
        // Only the last chunk finishes the stream: for 512 MiB, the chunk fed at 511 MiB uses
        // Z_FINISH.
        const int flush = fed + zeros.size() >= size ? Z_FINISH : Z_NO_FLUSH;
        // Drains output until deflate leaves room in the 64 KiB buffer, meaning it has no more
        // pending for this call.
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof(buffer);
            deflate(&stream, flush);
            out.append(buffer, int(sizeof(buffer) - stream.avail_out));
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return out;
}

qint64 peakResidentKb()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is the peak resident size in kilobytes; it never falls, so a later difference
    // shows only growth above the earlier peak.
    return usage.ru_maxrss;
}

} // namespace

class tst_BoundedUncompress : public QObject
{
    Q_OBJECT

private slots:
    void damagedOrForgedDataIsRefused_data();
    void damagedOrForgedDataIsRefused();
    void bombStaysWithinBound();
};

void tst_BoundedUncompress::damagedOrForgedDataIsRefused_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("maxSize");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray text("a record of a few bytes");
    QTest::newRow("round trip") << qCompress(text) << 1024 << text;
    QTest::newRow("exactly the bound") << qCompress(QByteArray(1024, 'x')) << 1024 << QByteArray(1024, 'x');
    // Shorter than the four-byte size header.
    QTest::newRow("too short") << QByteArray("\x00\x01", 2) << 1024 << QByteArray();
    // The header claims 5 bytes, but what follows is not a zlib stream.
    QTest::newRow("not compressed") << QByteArray("\x00\x00\x00\x05hello", 9) << 1024 << QByteArray();

    QByteArray forged = qCompress(text);
    // The payload is valid; only the claimed size is raised to 0x7FFFFFFF.
    qToBigEndian<quint32>(0x7FFFFFFF, forged.data());
    QTest::newRow("forged huge size") << forged << 1024 << QByteArray();

    // Claims 16 bytes, expands to 4 MiB.
    QByteArray bomb = qCompress(QByteArray(4 << 20, '\0'));
    qToBigEndian<quint32>(16, bomb.data());
    QTest::newRow("bomb behind a small claim") << bomb << (1 << 20) << QByteArray();
}

void tst_BoundedUncompress::damagedOrForgedDataIsRefused()
{
    QFETCH(QByteArray, data);
    QFETCH(int, maxSize);
    QFETCH(QByteArray, expected);
    const QByteArray result = Global::boundedUncompress(data, maxSize);
    QCOMPARE(result, expected);
    // A refusal must give a null array, not merely an empty one.
    QCOMPARE(result.isNull(), expected.isNull());
}

void tst_BoundedUncompress::bombStaysWithinBound()
{
    if (UnderAddressSanitizer)
        QSKIP("Under AddressSanitizer every growth copies the buffer and keeps the old one in quarantine, and shadow "
              "memory comes on top: the peak resident size says nothing of the bound. The bomb's refusal is checked "
              "by damagedOrForgedDataIsRefused.");
    const QByteArray bomb = zeroBomb(qint64(512) << 20);
    const qint64 before = peakResidentKb();
    QVERIFY(Global::boundedUncompress(bomb).isNull());
    // The kilobyte difference divided by 1024 gives MiB; 128 MiB is a quarter of the 512 MiB the
    // bomb expands to.
    const qint64 grownMb = (peakResidentKb() - before) / 1024;
    QVERIFY2(grownMb < 128, qPrintable(QStringLiteral("peak memory grew by %1 MiB").arg(grownMb)));
}

QTEST_GUILESS_MAIN(tst_BoundedUncompress)
#include "tst_boundeduncompress.moc"
