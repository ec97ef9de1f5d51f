/*
 * Log lines are bounded per peer key in windows timed by one monotonic clock. admit() opens a
 * window on a key's first line, passes the first fullLines and counts the rest. takeEnded() then
 * turns each ended window that counted any line into a summary. m_nextEnd, the earliest window
 * end, lets most calls skip that scan. Lines are gathered under the mutex and handed to the writer
 * only after it is released.
 */
#include "cpeerlogsummary.h"

#include "globalformat.h"

#include <QStringList>

#include <algorithm>

namespace {

const QString CutMark = QStringLiteral("… (обрезано, всего %1 байт)");

// A default Entry (start 0, no lines) counts as closed, so the first line after a reset opens a
// fresh window.
bool isOpen(qint64 windowStart, int written, qint64 counted)
{
    return windowStart >= 0 && (written > 0 || counted > 0);
}

} // namespace

CPeerLogSummary::CPeerLogSummary(Writer writer, int fullLines, int windowMs, int maxPeers)
    : m_writer(std::move(writer))
    , m_fullLines(std::max(1, fullLines))
    , m_windowMs(std::max(1, windowMs))
    , m_maxPeers(std::max(1, maxPeers))
{
    m_clock.start();
}

CPeerLogSummary::~CPeerLogSummary()
{
    QStringList lines;
    takeEnded(m_clock.elapsed(), true, lines);
    writeAll(m_writer, lines);
}

void CPeerLogSummary::write(const QString& peer, const QString& text)
{
    if (admit(peer, text))
        m_writer(text);
}

bool CPeerLogSummary::admit(const QString& peer, const QString& text, const QString& kind)
{
    const QString shown = peerText(peer);
    const QString key = kind.isEmpty() ? shown : shown + QLatin1Char('\x1f') + kind;
    QStringList lines;
    bool admitted = false;
    {
        QMutexLocker lock(&m_mutex);
        const qint64 now = m_clock.elapsed();
        if (m_nextEnd >= 0 && now >= m_nextEnd)
            takeEnded(now, false, lines);
        auto found = m_peers.find(key);
        // A new key arriving when maxPeers keys are already held shares the m_others entry
        // instead; with the default of 64, the 65th distinct key is folded.
        const bool folded = found == m_peers.end() && m_peers.size() >= m_maxPeers;
        if (!folded && found == m_peers.end())
            found = m_peers.insert(key, Entry());
        Entry& entry = folded ? m_others : *found;
        if (!isOpen(entry.windowStart, entry.written, entry.counted)) {
            entry = Entry();
            entry.peer = folded ? QString() : shown;
            entry.windowStart = now;
            // m_nextEnd only moves earlier here: with a window ending at 60000, a key opened at
            // 10000 with 60000 ms windows leaves it at 60000.
            m_nextEnd = m_nextEnd < 0 ? now + m_windowMs : std::min(m_nextEnd, now + m_windowMs);
        }
        // Every line routed to m_others adds one, so one folded peer sending twice is counted
        // twice.
        entry.peers += folded ? 1 : 0;
        // With fullLines 3, lines one to three are written; from the fourth on they are only
        // counted, and the last text is kept for the summary.
        admitted = entry.written < m_fullLines;
        if (admitted) {
            ++entry.written;
        } else {
            ++entry.counted;
            entry.last = text;
        }
    }
    writeAll(m_writer, lines);
    return admitted;
}

void CPeerLogSummary::flush()
{
    QStringList lines;
    {
        QMutexLocker lock(&m_mutex);
        const qint64 now = m_clock.elapsed();
        if (m_nextEnd < 0 || now < m_nextEnd)
            return;
        takeEnded(now, false, lines);
    }
    writeAll(m_writer, lines);
}

void CPeerLogSummary::takeEnded(qint64 now, bool everything, QStringList& lines)
{
    m_nextEnd = -1;
    const auto ended = [&](const Entry& entry) { return everything || now - entry.windowStart >= m_windowMs; };
    const auto keepOpen = [&](const Entry& entry) {
        const qint64 end = entry.windowStart + m_windowMs;
        m_nextEnd = m_nextEnd < 0 ? end : std::min(m_nextEnd, end);
    };
    for (auto it = m_peers.begin(); it != m_peers.end();) {
        if (!ended(*it)) {
            keepOpen(*it);
            ++it;
            continue;
        }
        // A window whose lines were all written leaves no summary, only a freed entry.
        if (it->counted > 0)
            lines << summary(*it);
        it = m_peers.erase(it);
    }
    if (!isOpen(m_others.windowStart, m_others.written, m_others.counted))
        return;
    if (!ended(m_others)) {
        keepOpen(m_others);
        return;
    }
    if (m_others.counted > 0)
        lines << summary(m_others);
    m_others = Entry();
}

QString CPeerLogSummary::summary(const Entry& entry) const
{
    const QString who
        = entry.peer.isEmpty() ? QStringLiteral("Другие источники (%1, сверх %2)").arg(entry.peers).arg(m_maxPeers) : entry.peer;
    return QStringLiteral("%1: за %2 с повторилось ещё %3, в лог не записано. Последнее: %4")
        .arg(who)
        .arg(m_windowMs / 1000.0)
        .arg(Global::countOf(entry.counted, QStringLiteral("раз"), QStringLiteral("раза"), QStringLiteral("раз")))
        .arg(peerText(entry.last));
}

void CPeerLogSummary::writeAll(const Writer& writer, const QStringList& lines)
{
    for (const QString& line : lines)
        writer(line);
}

QString CPeerLogSummary::peerText(const QString& text, int maxBytes)
{
    // A character is at least one byte: the first maxBytes + 1 of them decide.
    return cutToBytes(Global::escapedControls(text.left(maxBytes + 1)), maxBytes, text);
}

QString CPeerLogSummary::cutToBytes(const QString& text, int maxBytes)
{
    return cutToBytes(text.left(maxBytes + 1), maxBytes, text);
}

QString CPeerLogSummary::cutToBytes(const QString& head, int maxBytes, const QString& whole)
{
    // When the whole fits in maxBytes characters and the head fits in maxBytes UTF-8 bytes, the
    // head is returned uncut.
    if (whole.size() <= maxBytes && head.toUtf8().size() <= maxBytes)
        return head;
    const QString mark = CutMark.arg(whole.toUtf8().size());
    // The mark's own bytes come out of the budget, so the cut text plus the mark fits in maxBytes
    // whenever the mark alone does.
    const int room = maxBytes - int(mark.toUtf8().size());
    int bytes = 0;
    int chars = 0;
    while (chars < head.size()) {
        // A surrogate pair is measured and kept as one unit, so the cut never splits it.
        const int width = head.at(chars).isHighSurrogate() && chars + 1 < head.size() ? 2 : 1;
        const int size = int(head.midRef(chars, width).toUtf8().size());
        if (bytes + size > room)
            break;
        bytes += size;
        chars += width;
    }
    return head.left(chars) + mark;
}

QString CPeerLogSummary::kindOf(const QString& text)
{
    QString kind;
    kind.reserve(text.size());
    bool quoted = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\'')) {
            quoted = !quoted;
            // An opening quote adds '…' and drops the quoted contents until the closing quote,
            // which is kept.
            kind += quoted ? QStringLiteral("'…") : QStringLiteral("'");
        } else if (!quoted && c.isDigit() && !kind.endsWith(QLatin1Char('#'))) {
            kind += QLatin1Char('#');
        } else if (!quoted && !c.isDigit()) {
            kind += c;
        }
    }
    return kind;
}
