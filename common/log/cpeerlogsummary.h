#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QString>

#include <functional>

// Bounds what remote peers make a process log. Each peer (its address, or the account
// it runs under), or each kind of line of a peer, gets its first few lines of a window
// (a minute) written in full; the rest of that window are only counted, and one
// summary line per entry and window says how many there were and shows the last. Past
// a number of entries in a window the new ones share one "other sources" entry, so
// peers that rotate their addresses are bounded too. Whatever a peer sent that a line
// echoes goes through peerText() first.
//
// Summaries are written at the next write() after their window ends, or by flush()
// (an owner with a timer calls it so that the count of a flood that stopped is not
// held back), and by the destructor. The writer is called outside the lock and must
// outlive the object.
//
// Thread: any; every operation takes the object's own mutex.
class CPeerLogSummary
{
public:
    using Writer = std::function<void(const QString& text)>;

    static const int DefaultFullLines = 3;
    static const int DefaultWindowMs = 60000;
    static const int DefaultMaxPeers = 64;
    static const int PeerTextBytes = 256;

    explicit CPeerLogSummary(Writer writer, int fullLines = DefaultFullLines, int windowMs = DefaultWindowMs,
                             int maxPeers = DefaultMaxPeers);
    ~CPeerLogSummary();

    // Writes the text when the peer has had fewer than the full lines in its window,
    // else counts it.
    void write(const QString& peer, const QString& text);
    // The same for a caller that writes the line itself: true when it is to be
    // written. Lines of different kinds of one peer are counted apart; text is what
    // the summary shows as the last line.
    bool admit(const QString& peer, const QString& text, const QString& kind = QString());
    // Writes the summaries of the windows that have ended.
    void flush();

    // A peer's input as a log line may echo it: at most PeerTextBytes of UTF-8, cut on
    // a character boundary and marked as cut, with its control characters escaped.
    static QString peerText(const QString& text, int maxBytes = PeerTextBytes);
    // The text cut the same way, its control characters left as they are.
    static QString cutToBytes(const QString& text, int maxBytes);
    // The kind of a line for admit(): its form, every number as "#" and every quoted
    // part as '…', so that the lines of one form count as one kind whatever message,
    // address or name they show, and lines of two forms never count as one.
    static QString kindOf(const QString& text);

private:
    Q_DISABLE_COPY(CPeerLogSummary)

    struct Entry
    {
        QString peer;
        qint64 windowStart = 0;
        int written = 0;
        qint64 counted = 0;
        int peers = 0; // the "other peers" entry: how many were folded into it
        QString last;
    };

    // Under the mutex: moves the summaries of the ended windows (all when everything
    // is set) to the lines and forgets their peers.
    void takeEnded(qint64 now, bool everything, QStringList& lines);
    QString summary(const Entry& entry) const;
    static void writeAll(const Writer& writer, const QStringList& lines);
    // head: the first characters of whole, escaped or not, that the cut is taken from.
    static QString cutToBytes(const QString& head, int maxBytes, const QString& whole);

    const Writer m_writer;
    const int m_fullLines;
    const int m_windowMs;
    const int m_maxPeers;
    QMutex m_mutex;
    QElapsedTimer m_clock;
    QHash<QString, Entry> m_peers;
    Entry m_others;
    qint64 m_nextEnd = -1; // when the earliest window ends; -1 when none is open
};
