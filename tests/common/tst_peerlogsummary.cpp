// Guards the bound on what remote peers make a process log: a peer's lines past the
// first few of a window are counted into one summary, peers that rotate their
// addresses share one entry, and an echo of a peer's input stays short and printable.
#include "cpeerlogsummary.h"

#include <QtTest>

#include <memory>

namespace {

// FullLines is how many lines of one peer are written in full within each window.
const int FullLines = 3;
// A window of 300 ms is printed as "0.3 с" in the summaries the tests look for.
const int WindowMs = 300;
// WaitMs bounds each QTRY loop that waits for a window to end.
const int WaitMs = 10000;

// Collects every line that the summary emits, through a callback that appends to lines. summary is
// declared after lines, so it is destroyed first, and whatever it emits while being destroyed
// still lands in lines.
struct Capture
{
    QStringList lines;
    std::unique_ptr<CPeerLogSummary> summary;

    explicit Capture(int windowMs = WindowMs)
        : summary(std::make_unique<CPeerLogSummary>([this](const QString& text) { lines << text; }, FullLines, windowMs))
    {
    }

    // Counts the collected lines that contain part.
    int count(const QString& part) const { return int(lines.filter(part).size()); }
};

} // namespace

class tst_PeerLogSummary : public QObject
{
    Q_OBJECT

private slots:
    void floodOfOnePeerIsSummarisedOncePerWindow();
    void rotatingPeersShareOneEntry();
    void kindsOfOnePeerAreCountedApart();
    void quietPeerGetsItsSummaryFromFlush();
    void peerTextIsShortAndPrintable_data();
    void peerTextIsShortAndPrintable();
};

void tst_PeerLogSummary::floodOfOnePeerIsSummarisedOncePerWindow()
{
    Capture capture;
    for (int i = 0; i < 1000; ++i) {
        capture.summary->write(QStringLiteral("127.2.0.1"), QStringLiteral("отказ %1").arg(i));
        capture.summary->write(QStringLiteral("127.2.0.2"), QStringLiteral("отказ %1").arg(i));
    }
    // Each of the two peers gets only its first 3 of 1000 lines written in full.
    QCOMPARE(capture.lines.size(), 2 * FullLines);
    // Flushes again and again until both windows have ended and both summaries have appeared.
    QTRY_VERIFY_WITH_TIMEOUT((capture.summary->flush(), capture.count(QStringLiteral("повторилось")) == 2), WaitMs);
    // 1000 lines minus the 3 written in full leaves 997 counted in the summary, which also ends
    // with the last line, "отказ 999".
    const QStringList summaries = capture.lines.filter(QStringLiteral("127.2.0.1: за 0.3 с повторилось ещё 997 раз"));
    QCOMPARE(summaries.size(), 1);
    QVERIFY2(summaries.first().endsWith(QStringLiteral("Последнее: отказ 999")), qPrintable(summaries.first()));
    capture.summary->write(QStringLiteral("127.2.0.1"), QStringLiteral("снова"));
    QCOMPARE(capture.lines.last(), QStringLiteral("снова")); // a new window starts in full
}

void tst_PeerLogSummary::rotatingPeersShareOneEntry()
{
    Capture capture;
    // peers is ten times DefaultMaxPeers, and every address writes once in each of the 10 rounds.
    const int peers = 10 * CPeerLogSummary::DefaultMaxPeers;
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < peers; ++i)
            capture.summary->write(QStringLiteral("127.2.%1.%2").arg(i / 256).arg(i % 256), QStringLiteral("байт"));
    }
    // Only DefaultMaxPeers addresses get their own entry. All the other addresses share one extra
    // entry, and each entry writes FullLines lines.
    QCOMPARE(capture.lines.size(), (CPeerLogSummary::DefaultMaxPeers + 1) * FullLines);
    // Destroying the summary emits the summaries of the windows that are still open.
    capture.summary.reset();
    QCOMPARE(capture.count(QStringLiteral("повторилось")), CPeerLogSummary::DefaultMaxPeers + 1);
    // Writing M for DefaultMaxPeers, the 9M untracked addresses write 10 times each, 90M lines.
    // The shared entry shows 3 of them, so its summary counts 90M − 3.
    QCOMPARE(capture.count(QStringLiteral("Другие источники (%1, сверх %2): за 0.3 с повторилось ещё %3 раз")
                               .arg(10 * (peers - CPeerLogSummary::DefaultMaxPeers))
                               .arg(CPeerLogSummary::DefaultMaxPeers)
                               .arg(10 * (peers - CPeerLogSummary::DefaultMaxPeers) - FullLines)),
             1);
}

void tst_PeerLogSummary::kindsOfOnePeerAreCountedApart()
{
    Capture capture;
    int admitted = 0;
    for (int i = 0; i < 100; ++i) {
        for (const QString& kind : { QStringLiteral("accepted"), QStringLiteral("stopped") })
            admitted += capture.summary->admit(QStringLiteral("127.2.0.1"), kind + QString::number(i), kind);
    }
    QCOMPARE(admitted, 2 * FullLines);
    capture.summary.reset();
    // Each kind shows 3 of its 100 lines and summarises the other 97, which gives two separate
    // summaries.
    QCOMPARE(capture.count(QStringLiteral("127.2.0.1: за 0.3 с повторилось ещё 97 раз")), 2);
    QCOMPARE(capture.count(QStringLiteral("Последнее: stopped99")), 1);

    // A kind is the line's form: addresses, ports, counts, ids and quoted names make no
    // kind of their own, and two forms stay two however long the head they share.
    QCOMPARE(CPeerLogSummary::kindOf(QStringLiteral("from 127.2.0.1:40000 (3)")),
             CPeerLogSummary::kindOf(QStringLiteral("from 127.2.10.200:5 (12)")));
    // The two lines differ only in their digits, so they must be of the same kind.
    QCOMPARE(CPeerLogSummary::kindOf(QStringLiteral("id 2685655032612151316573223 '/data/3/messages/output/00000001'")),
             CPeerLogSummary::kindOf(QStringLiteral("id 5000156032612151361327585 '/data/0/messages/output/00000002'")));
    // A shared head of 120 characters must not merge the two different endings into one kind.
    const QString head(120, QLatin1Char('x'));
    QVERIFY(CPeerLogSummary::kindOf(head + QStringLiteral(" принято")) != CPeerLogSummary::kindOf(head + QStringLiteral(" отправлено")));
}

void tst_PeerLogSummary::quietPeerGetsItsSummaryFromFlush()
{
    Capture capture;
    // 8 writes: 3 are shown in full and 5 go into the summary.
    for (int i = 0; i < FullLines + 5; ++i)
        capture.summary->write(QStringLiteral("ormix-peer"), QStringLiteral("отказ"));
    // A flush before the window ends must emit nothing.
    capture.summary->flush();
    QCOMPARE(capture.count(QStringLiteral("повторилось")), 0); // the window is still open
    QTRY_VERIFY_WITH_TIMEOUT((capture.summary->flush(), capture.count(QStringLiteral("ormix-peer: за 0.3 с повторилось ещё 5 раз")) == 1),
                             WaitMs);
    // A further flush must not repeat a summary that has already been emitted.
    capture.summary->flush();
    QCOMPARE(capture.count(QStringLiteral("повторилось")), 1);
}

void tst_PeerLogSummary::peerTextIsShortAndPrintable_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected"); // empty: cut

    QTest::newRow("short text stays") << QStringLiteral("P-1") << QStringLiteral("P-1");
    // Control characters become \x followed by two hex digits, so a newline becomes "\x0a" and the
    // escape character becomes "\x1b".
    QTest::newRow("controls escaped") << QStringLiteral("a\nb\x1b") << QStringLiteral("a\\x0ab\\x1b");
    QTest::newRow("12 KB of latin") << QString(12000, QLatin1Char('x')) << QString();
    // Each of these Cyrillic letters takes two bytes in UTF-8, so the text is 600 bytes long.
    QTest::newRow("cyrillic cut on a character") << QString(300, QChar(0x0416)) << QString();
    // Each emoji is four UTF-8 bytes and two QChars, so the text is 800 bytes, and a cut must not
    // split a pair.
    QTest::newRow("surrogate pairs kept whole") << QString::fromUcs4(U"😀").repeated(200) << QString();
    // Escaping every 0x01 turns each one into four characters, which pushes the text far past the
    // bound.
    QTest::newRow("controls past the bound") << QString(1000, QChar(0x01)) << QString();
}

void tst_PeerLogSummary::peerTextIsShortAndPrintable()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);

    const QString shown = CPeerLogSummary::peerText(text);
    // The bound is checked on the UTF-8 size, not on the number of QChars.
    QVERIFY2(shown.toUtf8().size() <= CPeerLogSummary::PeerTextBytes, qPrintable(QString::number(shown.toUtf8().size())));
    QVERIFY(std::none_of(shown.cbegin(), shown.cend(), [](QChar c) { return c.unicode() < 0x20; }));
    if (!expected.isEmpty()) {
        QCOMPARE(shown, expected);
        return;
    }
    // A cut text ends with a note that gives the full UTF-8 size of the original.
    QVERIFY(shown.endsWith(QStringLiteral("(обрезано, всего %1 байт)").arg(text.toUtf8().size())));
    // A UTF-8 round trip changes the string only if a surrogate was split by the cut.
    QCOMPARE(QString::fromUtf8(shown.toUtf8()), shown); // no half character
    // A cut still keeps more than 100 characters of the text.
    QVERIFY(shown.size() > 100);
}

QTEST_GUILESS_MAIN(tst_PeerLogSummary)
#include "tst_peerlogsummary.moc"
