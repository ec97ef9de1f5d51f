/*
 * Builds work-log lines and appends them. write takes the thread's level and peer: a line without
 * a peer goes out at once, while a line for a peer must first pass that level's CPeerLogSummary.
 * writeAlways, under the mutex, formats the line and tries the log folder of the level, then each
 * higher level, and falls back to the process log. writeLine opens the file through openForAppend,
 * gives rights only to a file it created, writes and closes.
 */
#include "cworkingprotocol.h"

#include "globaldebug.h"
#include "globalfiledescriptors.h"
#include "globalfiles.h"
#include "globalformat.h"
#include "globallevels.h"
#include "globalpaths.h"

#include <QFile>
#include <QtDebug>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every kind is 14 characters wide, so the text column lines up.
QString kindColumn(CAbstractWorkingProtocol::Type type)
{
    switch (type) {
    case CAbstractWorkingProtocol::Warning:
        return QStringLiteral("предупреждение");
    case CAbstractWorkingProtocol::Error:
        return QStringLiteral("    ошибка    ");
    default:
        return QString(14, QLatin1Char(' '));
    }
}

// An existing file is the common case and costs one open; a new one is made private and
// given its rights through the descriptor. The log folder is reached by descriptor from
// the data folder: no link, pipe or second name planted in a level's tree is written to.
int openForAppend(const QString& path, bool* created)
{
    const int flags = O_WRONLY | O_APPEND;
    *created = false;
    int fd = Global::openRegularFile(path, flags);
    // Any error other than a missing file ends here with -1.
    if (fd >= 0 || errno != ENOENT)
        return fd;
    // O_EXCL makes the creation fail rather than open a file that appeared meanwhile. EEXIST then
    // reopens it as an existing file, leaving created false, so only the creator sets the rights.
    fd = Global::openRegularFile(path, flags | O_CREAT | O_EXCL);
    if (fd >= 0) {
        *created = true;
        return fd;
    }
    return errno == EEXIST ? Global::openRegularFile(path, flags) : -1;
}

} // namespace

QString CWorkingProtocol::fileName(const QDate& date)
{
    return QStringLiteral("workingProtocol_%1.log").arg(date.toString(QStringLiteral("yyyy.MM.dd")));
}

QByteArray CWorkingProtocol::formatLine(const QTime& time, Type type, const QString& source, const QString& text)
{
    QString line;
    QString body = text;
    // A leading line feed becomes a blank CR LF line before the time, rather than an escaped
    // character in the text.
    if (body.startsWith(QLatin1Char('\n'))) {
        line += QStringLiteral("\r\n");
        body.remove(0, 1);
    }
    line += time.toString(QStringLiteral("hh:mm:ss")) + QLatin1Char('\t') + kindColumn(type) + QLatin1Char('\t');
    // One line per entry, its columns split by tabs: nothing a peer named may add either.
    if (!source.isEmpty())
        line += Global::escapedControls(source) + QStringLiteral(": ");
    line += Global::escapedControls(body) + QStringLiteral("\r\n");
    return line.toUtf8();
}

CWorkingProtocol::CWorkingProtocol()
{
    // Each level's summary lines go straight to writeAlways at that level as warnings, bypassing
    // admission.
    for (int level = 0; level < Global::SecrecyLevelCount; ++level)
        m_peerLines[size_t(level)] = std::make_unique<CPeerLogSummary>(
            [this, level](const QString& text) { writeAlways(level, Warning, QString(), text); });
}

void CWorkingProtocol::write(Type type, const QString& source, const QString& text)
{
    // A line about a level's message stays in that level's work log, or a higher one's.
    const int level = qMax(0, Global::threadLogLevel());
    const QString peer = Global::threadPeer();
    // A line without a peer first flushes every level's pending summaries, which keeps them ahead
    // of it.
    if (peer.isEmpty()) {
        for (const auto& lines : m_peerLines)
            lines->flush();
        writeAlways(level, type, source, text);
        return;
    }
    // The text is cut to PeerLineBytes first. Admission judges it together with its source, and
    // the cut text is what gets written.
    const QString cut = CPeerLogSummary::cutToBytes(text, Global::PeerLineBytes);
    const QString shown = source.isEmpty() ? cut : source + QStringLiteral(": ") + cut;
    if (m_peerLines[size_t(level)]->admit(peer, shown, CPeerLogSummary::kindOf(shown)))
        writeAlways(level, type, source, cut);
}

void CWorkingProtocol::writeAlways(int level, Type type, const QString& source, const QString& text)
{
    QMutexLocker lock(&m_mutex);
    const QDateTime moment = now();
    const QByteArray line = formatLine(moment.time(), type, source, text);
    const QString name = fileName(moment.date());
    for (int to = level; to < Global::SecrecyLevelCount; ++to) {
        if (writeLine(Global::logDir(to).filePath(name), line)) {
            // Success clears the flag, so a later failure is reported once again.
            m_failureReported = false;
            return;
        }
    }
    if (!m_failureReported) {
        Global::debug(QStringLiteral("CWorkingProtocol"),
                      QStringLiteral("Не удалось записать рабочий протокол ни в один каталог журналов (%1). "
                                     "Его строки пишутся сюда.")
                          .arg(name));
        m_failureReported = true;
    }
    // Every unwritten line still reaches the process log, trimmed of its CR LF.
    Global::debug(QStringLiteral("CWorkingProtocol"), QString::fromUtf8(line).trimmed());
}

bool CWorkingProtocol::writeLine(const QString& path, const QByteArray& line)
{
    bool created = false;
    const int fd = openForAppend(path, &created);
    if (fd < 0) {
        qWarning() << "Can not open working protocol file" << path << qt_error_string(errno);
        return false;
    }
    if (created)
        Global::setFilePermissions(fd, path);
    const bool written = Global::writeWhole(fd, line);
    ::close(fd);
    return written;
}

QDateTime CWorkingProtocol::now() const
{
    return QDateTime::currentDateTime();
}
