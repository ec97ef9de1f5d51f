#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QString>

#include <functional>

// Bounds what remote peers make a process log. Each peer (its address, or the account
// it runs under) gets its first few lines of a window (a minute) written in full; the
// rest of that window are only counted, and one summary line per peer and window says
// how many there were and shows the last. Past a number of peers in a window the new
// ones share one "other peers" entry, so peers that rotate their addresses are bounded
// too. Whatever a peer sent that a line echoes goes through peerText() first.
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
    static const int MaxPeers = 64;
    static const int PeerTextBytes = 256;

    explicit CPeerLogSummary(Writer writer, int fullLines = DefaultFullLines, int windowMs = DefaultWindowMs);
    ~CPeerLogSummary();

    // Writes the text when the peer has had fewer than the full lines in its window,
    // else counts it.
    void write(const QString& peer, const QString& text);
    // Writes the summaries of the windows that have ended.
    void flush();

    // A peer's input as a log line may echo it: at most PeerTextBytes of UTF-8, cut on
    // a character boundary and marked as cut, with its control characters escaped.
    static QString peerText(const QString& text, int maxBytes = PeerTextBytes);

private:
    Q_DISABLE_COPY(CPeerLogSummary)

    struct Entry
    {
        qint64 windowStart = 0;
        int written = 0;
        qint64 counted = 0;
        int peers = 0; // the "other peers" entry: how many were folded into it
        QString last;
    };

    // Under the mutex: moves the summaries of the ended windows (all when everything
    // is set) to the lines and forgets their peers.
    void takeEnded(qint64 now, bool everything, QStringList& lines);
    QString summary(const QString& peer, const Entry& entry) const;
    static void writeAll(const Writer& writer, const QStringList& lines);

    const Writer m_writer;
    const int m_fullLines;
    const int m_windowMs;
    QMutex m_mutex;
    QElapsedTimer m_clock;
    QHash<QString, Entry> m_peers;
    Entry m_others;
    qint64 m_nextEnd = -1; // when the earliest window ends; -1 when none is open
};
