#pragma once

#include "cabstractworkingprotocol.h"
#include "cpeerlogsummary.h"

#include "globallevels.h"

#include <QDateTime>
#include <QMutex>

#include <array>
#include <memory>

// The operator's work log: "workingProtocol_<yyyy.MM.dd>.log" in the log folder of
// secrecy level 0, or, when that cannot be written, of level 1, 2 or 3. The file is
// named with the day of each line, so the log moves on to a new file at midnight.
// UTF-8, lines ended by CR LF; one line:
//
//   [CR LF, when the text begins with a line feed]
//   hh:mm:ss TAB kind TAB [source ": "] text CR LF
//
// where kind is "предупреждение", "    ошибка    " or 14 spaces. A line a thread writes
// for a remote peer (Global::setThreadPeer) is written a few times per peer, form of
// line and minute, then counted into one summary line; each level's log has bounds and
// summaries of its own, so that no count or text of a level's lines reaches another's.
//
// Thread: write() may be called from any thread; the mutex makes each line whole.
class CWorkingProtocol : public CAbstractWorkingProtocol
{
public:
    CWorkingProtocol();

    // Nothing is reported to the caller: a line that no level's folder takes goes to
    // the process log instead.
    void write(Type type, const QString& source, const QString& text) override;

    static QString fileName(const QDate& date);
    // The line as written to the file, CR LF included.
    static QByteArray formatLine(const QTime& time, Type type, const QString& source, const QString& text);

protected:
    // The local time of the line; a test hook.
    virtual QDateTime now() const;

private:
    Q_DISABLE_COPY(CWorkingProtocol)

    static bool writeLine(const QString& path, const QByteArray& line);
    // To the work log of the level, or of a higher one when that cannot be written.
    void writeAlways(int level, Type type, const QString& source, const QString& text);

    QMutex m_mutex;
    bool m_failureReported = false;
    // Last: their summaries are written as they go. One per level.
    std::array<std::unique_ptr<CPeerLogSummary>, Global::SecrecyLevelCount> m_peerLines;
};
