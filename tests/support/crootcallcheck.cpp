/*
 * Reads an strace log of programs run as root and finds calls where root looks up a name in a
 * folder another account may write. straceOptions gives strace the calls to trace, and noteFolders
 * and addHostileFolder record which folders count as writable by others. violations parses the log
 * into one record per call, joining split lines, and replays the records in the order they began.
 * The replay tracks each thread's users, current folder, program and its process's open
 * descriptors, then checks every call in the shape table against the hostile folders. Repeated
 * findings are merged with a count, and describe turns them into text.
 */
#include "crootcallcheck.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QVector>

#include <sys/stat.h>

namespace {

// What a call does with the last name of a path.
enum class LastName {
    Opened,   // safe only where it neither follows a link nor waits on a pipe
    Itself,   // makes, removes, renames or links the name itself, following nothing
    Followed, // acts on whatever the name leads to
};

struct _CPathArgument
{
    int folder; // the argument of the folder the path starts from; -1: the current folder
    // The argument holding the path text; for bind, the socket address.
    int path;
};

struct _CCallShape
{
    LastName last;
    QVector<_CPathArgument> paths;
    int flags = -1; // the argument of the open flags, or of the AT_ flags
};

// The calls checked, as their arguments come on x86-64.
const QHash<QByteArray, _CCallShape>& callShapes()
{
    // Argument positions start at 0. symlink and symlinkat list only the link's own name, because
    // their first path is stored text, not looked up. A call without a flags entry keeps -1, and
    // value(-1) gives an empty argument.
    static const QHash<QByteArray, _CCallShape> shapes {
        { "open", { LastName::Opened, { { -1, 0 } }, 1 } },
        { "creat", { LastName::Opened, { { -1, 0 } } } },
        { "openat", { LastName::Opened, { { 0, 1 } }, 2 } },
        { "openat2", { LastName::Opened, { { 0, 1 } }, 2 } },
        { "mkdir", { LastName::Itself, { { -1, 0 } } } },
        { "mkdirat", { LastName::Itself, { { 0, 1 } } } },
        { "mknod", { LastName::Itself, { { -1, 0 } } } },
        { "mknodat", { LastName::Itself, { { 0, 1 } } } },
        { "unlink", { LastName::Itself, { { -1, 0 } } } },
        { "rmdir", { LastName::Itself, { { -1, 0 } } } },
        { "unlinkat", { LastName::Itself, { { 0, 1 } } } },
        { "rename", { LastName::Itself, { { -1, 0 }, { -1, 1 } } } },
        { "renameat", { LastName::Itself, { { 0, 1 }, { 2, 3 } } } },
        { "renameat2", { LastName::Itself, { { 0, 1 }, { 2, 3 } } } },
        { "link", { LastName::Itself, { { -1, 0 }, { -1, 1 } } } },
        { "linkat", { LastName::Itself, { { 0, 1 }, { 2, 3 } }, 4 } },
        { "symlink", { LastName::Itself, { { -1, 1 } } } },
        { "symlinkat", { LastName::Itself, { { 1, 2 } } } },
        { "chmod", { LastName::Followed, { { -1, 0 } } } },
        { "fchmodat", { LastName::Followed, { { 0, 1 } } } },
        { "fchmodat2", { LastName::Followed, { { 0, 1 } } } },
        { "chown", { LastName::Followed, { { -1, 0 } } } },
        { "lchown", { LastName::Followed, { { -1, 0 } } } },
        { "fchownat", { LastName::Followed, { { 0, 1 } } } },
        { "truncate", { LastName::Followed, { { -1, 0 } } } },
        { "execve", { LastName::Followed, { { -1, 0 } } } },
        { "execveat", { LastName::Followed, { { 0, 1 } } } },
        { "bind", { LastName::Followed, { { -1, 1 } } } },
    };
    return shapes;
}

// One system call as the trace holds it, its unfinished start and its resumption put
// together.
struct _CRecord
{
    // The thread id that strace -f puts at the start of every line.
    qint64 thread = 0;
    QByteArray call;
    QList<QByteArray> arguments;
    // The text after " = ", such as "3</tmp/a>" or "-1 ENOENT (...)", or empty when there is none.
    QByteArray result;
    // Frames from strace -k, already turned into text by frameText.
    QStringList stack;
};

// A thread's rights, program and current folder.
struct _CThread
{
    qint64 realUser = 0;
    qint64 effectiveUser = 0;
    qint64 savedUser = 0;
    // The filesystem user; only calls made with 0 here are checked.
    qint64 fileUser = 0;
    qint64 process = 0; // the thread of the process's start, whose descriptors it shares
    QString program;
    // Empty while the thread's current folder is not yet known.
    QString folder;
};

struct _CLookup
{
    // Where the name is looked up, as a cleaned absolute path.
    QString folder;
    QString name;
    // True for the final name of a path that does not end in '/'.
    bool last;
};

// Undoes strace's C-style escapes: up to three octal digits ("\\012" gives byte 10), "\\x" with
// two hex digits, the named letters, and any other escaped character as itself, such as '\\' and
// '"'.
QByteArray unescaped(const QByteArray& text)
{
    QByteArray bytes;
    for (int i = 0; i < text.size(); ++i) {
        // A backslash at the very end is kept as it is.
        if (text.at(i) != '\\' || i + 1 == text.size()) {
            bytes += text.at(i);
            continue;
        }
        const char next = text.at(++i);
        if (next >= '0' && next <= '7') {
            int value = 0;
            int digits = 0;
            for (; digits < 3 && i < text.size() && text.at(i) >= '0' && text.at(i) <= '7'; ++digits, ++i)
                value = value * 8 + (text.at(i) - '0');
            // The digit loop stops one past its last digit, and the outer loop's ++i would skip
            // one more character.
            --i;
            bytes += char(value);
        } else if (next == 'x' && i + 2 < text.size()) {
            bytes += char(text.mid(i + 1, 2).toInt(nullptr, 16));
            i += 2;
        } else {
            static const QHash<char, char> named { { 'n', '\n' }, { 't', '\t' }, { 'r', '\r' },
                                                   { 'v', '\v' }, { 'f', '\f' }, { 'a', '\a' }, { 'b', '\b' } };
            // An 'x' without two characters after it also lands here and becomes a plain 'x'.
            bytes += named.value(next, next);
        }
    }
    return bytes;
}

// The text of a quoted argument ("..."), null for anything else.
QString quotedText(const QByteArray& argument)
{
    if (!argument.startsWith('"'))
        return QString();
    // Skips two characters at a backslash, so an escaped quote does not end the text. Without a
    // closing quote the rest of the argument is taken.
    int close = 1;
    while (close < argument.size() && argument.at(close) != '"')
        close += argument.at(close) == '\\' ? 2 : 1;
    return QFile::decodeName(unescaped(argument.mid(1, close - 1)));
}

// The path strace shows for a descriptor ("3</a/b>", "AT_FDCWD</a>"), null when none.
QString descriptorPath(const QByteArray& argument)
{
    // For "3</tmp/a/b>" this is "/tmp/a/b". A non-absolute annotation such as "socket:[123]" gives
    // null, and so does an argument with no '<'.
    const int open = argument.indexOf('<');
    if (open < 0 || !argument.endsWith('>'))
        return QString();
    QString path = QFile::decodeName(unescaped(argument.mid(open + 1, argument.size() - open - 2)));
    const QString deleted = QStringLiteral(" (deleted)");
    // strace marks a file removed while open this way; the name it was opened by is kept.
    if (path.endsWith(deleted))
        path.chop(deleted.size());
    return path.startsWith(QLatin1Char('/')) ? path : QString();
}

// The top-level arguments of a call's text from just after its opening parenthesis;
// *end gets the position after the closing one, -1 when there is none.
QList<QByteArray> splitArguments(const QByteArray& text, int from, int* end)
{
    // Nesting depth follows brackets, so commas inside "{flags=..., resolve=...}" or "[...]" do
    // not split the argument. Quoted strings are skipped whole, with escapes.
    QList<QByteArray> arguments;
    int depth = 0;
    int start = from;
    for (int i = from; i < text.size(); ++i) {
        const char c = text.at(i);
        if (c == '"') {
            for (++i; i < text.size() && text.at(i) != '"'; ++i)
                i += text.at(i) == '\\' ? 1 : 0;
        } else if (c == '(' || c == '[' || c == '{' || c == '<') {
            ++depth;
        } else if ((c == ']' || c == '}' || c == '>') && depth > 0 && text.at(i - 1) != '-' && text.at(i - 1) != '=') {
            --depth;
        } else if (c == ')' && depth > 0) {
            --depth;
        } else if ((c == ',' || c == ')') && depth == 0) {
            const QByteArray argument = text.mid(start, i - start).trimmed();
            // An empty argument before ',' is kept, but "()" yields none, so "fork()" has zero
            // arguments.
            if (!argument.isEmpty() || c == ',')
                arguments << argument;
            start = i + 1;
            if (c == ')') {
                *end = i + 1;
                return arguments;
            }
        }
    }
    *end = -1;
    return arguments;
}

// "name(arguments) = result"; false for anything else.
bool parseCall(const QByteArray& text, _CRecord* record)
{
    // A line with no name before '(' is not a call.
    const int open = text.indexOf('(');
    if (open <= 0)
        return false;
    int end = -1;
    record->call = text.left(open);
    record->arguments = splitArguments(text, open + 1, &end);
    if (end < 0)
        return false;
    // The result is searched for only after the closing parenthesis, so an '=' inside the
    // arguments is never taken for it.
    const int equals = text.indexOf('=', end);
    record->result = equals < 0 ? QByteArray() : text.mid(equals + 1).trimmed();
    return true;
}

// A stack line (" > module(symbol+0x1) [0x2]") as "module: symbol", or empty for a
// frame of the C library or the loader. strace gives the symbols demangled.
QString frameText(const QByteArray& line)
{
    // " > /usr/lib/libx.so(f+0x1) [0x2]" becomes "libx.so: f". A frame without a symbol becomes
    // "module [0x2]".
    const QByteArray frame = line.mid(line.indexOf('>') + 1).trimmed();
    const int open = frame.indexOf('(');
    // Searches backwards from " [", so parentheses inside a demangled symbol stay in it. Without "
    // [" the search starts at the end.
    const int close = frame.lastIndexOf(')', frame.lastIndexOf(" ["));
    const QString module = QFileInfo(QFile::decodeName(frame.left(qMax(open, 0)))).fileName();
    // C library and loader frames are dropped, so a call's stack starts at the code that made it.
    if (open < 0 || close < open || module.startsWith(QLatin1String("libc.so")) || module.startsWith(QLatin1String("ld-linux")))
        return QString();
    QByteArray symbol = frame.mid(open + 1, close - open - 1);
    const int offset = symbol.lastIndexOf("+0x");
    if (offset >= 0)
        symbol.truncate(offset);
    return symbol.isEmpty() ? QStringLiteral("%1 %2").arg(module, QString::fromLatin1(frame.mid(close + 1).trimmed()))
                            : QStringLiteral("%1: %2").arg(module, QString::fromUtf8(symbol));
}

// The calls of the trace in the order they began.
QList<_CRecord> records(const QByteArray& trace)
{
    // A call split by another thread's lines gets its record when it starts, and is completed when
    // the same thread resumes it. Stack lines go to the record printed last before them.
    QList<_CRecord> result;
    QHash<qint64, QByteArray> unfinished;
    QHash<qint64, int> started;
    int lastRecord = -1;
    for (const QByteArray& line : trace.split('\n')) {
        if (line.startsWith(" > ")) {
            const QString frame = frameText(line);
            if (lastRecord >= 0 && !frame.isEmpty())
                result[lastRecord].stack << frame;
            continue;
        }
        const int space = line.indexOf(' ');
        bool isThread = false;
        const qint64 thread = line.left(space).toLongLong(&isThread);
        QByteArray body = line.mid(space + 1).trimmed();
        // Lines whose first word is not a thread id are skipped, as are the "+++" exit and "---"
        // signal lines.
        if (!isThread || body.startsWith("+++") || body.startsWith("---"))
            continue;
        const QByteArray unfinishedMark = " <unfinished ...>";
        if (body.endsWith(unfinishedMark)) {
            body.chop(unfinishedMark.size());
            unfinished.insert(thread, body);
            // Only the call's name until it resumes. The record keeps its place, so the result
            // stays in the order calls began.
            result << _CRecord { thread, body.left(body.indexOf('(')), {}, {}, {} };
            started.insert(thread, result.size() - 1);
            lastRecord = result.size() - 1;
            continue;
        }
        if (body.startsWith("<...")) {
            // A resumption with no stored start for its thread is dropped.
            if (!unfinished.contains(thread))
                continue;
            // "openat(AT_FDCWD</a>, \"x\", O_RDONLY" plus ") = 3</a/x>" from "<... openat
            // resumed>) = 3</a/x>" gives the whole call.
            body = unfinished.take(thread) + body.mid(body.indexOf('>') + 1);
            lastRecord = started.take(thread);
            const QStringList stack = result.at(lastRecord).stack;
            if (!parseCall(body, &result[lastRecord]))
                result[lastRecord].call.clear();
            result[lastRecord].thread = thread;
            result[lastRecord].stack = stack;
            continue;
        }
        _CRecord record;
        record.thread = thread;
        if (!parseCall(body, &record))
            continue;
        result << record;
        lastRecord = result.size() - 1;
    }
    return result;
}

QString joined(const QString& folder, const QString& name)
{
    // Keeps "/" from doubling: joined("/", "tmp") is "/tmp".
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// Each name of path looked up from folder, in order, with the folder it is looked up
// in. "." and ".." are no names another account can put anywhere.
QList<_CLookup> lookups(const QString& folder, const QString& path)
{
    // From "/tmp", "a/../b/c" gives ("/tmp", "b") and ("/tmp/b", "c", last). ".." is worked out on
    // the text, not by following links.
    QString current = path.startsWith(QLatin1Char('/')) ? QStringLiteral("/") : folder;
    const QStringList names = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QList<_CLookup> result;
    for (int i = 0; i < names.size(); ++i) {
        const QString& name = names.at(i);
        if (name == QLatin1String(".."))
            current = current.lastIndexOf(QLatin1Char('/')) <= 0 ? QStringLiteral("/") : current.left(current.lastIndexOf(QLatin1Char('/')));
        if (name == QLatin1String(".") || name == QLatin1String(".."))
            continue;
        // A link at a last name followed by "/" is followed whatever the call says.
        result << _CLookup { current, name, i == names.size() - 1 && !path.endsWith(QLatin1Char('/')) };
        current = joined(current, name);
    }
    return result;
}

QSet<QByteArray> flagsOf(const _CRecord& record, const _CCallShape& shape)
{
    // creat takes no flags argument but opens as O_CREAT|O_WRONLY|O_TRUNC does.
    if (record.call == "creat")
        return { "O_CREAT", "O_TRUNC", "O_WRONLY" };
    QByteArray flags = record.arguments.value(shape.flags);
    // openat2 gives them in a structure: {flags=O_RDONLY|O_NOFOLLOW, resolve=...}
    const int named = flags.indexOf("flags=");
    if (named >= 0)
        flags = flags.mid(named + 6, flags.indexOf(',', named) - named - 6);
    const QList<QByteArray> list = flags.split('|');
    return QSet<QByteArray>(list.cbegin(), list.cend());
}

// Why the call is unsafe at a last name in another account's folder; empty when it is not.
QString lastNameRisk(LastName last, const QSet<QByteArray>& flags)
{
    if (last == LastName::Followed)
        return QStringLiteral("acts on whatever the name leads to");
    if (last == LastName::Itself)
        return flags.contains("AT_SYMLINK_FOLLOW") ? QStringLiteral("links what a link at the name leads to") : QString();
    // Making a new file exclusively, or an unnamed one, cannot land on a link or pipe already
    // there.
    if ((flags.contains("O_CREAT") && flags.contains("O_EXCL")) || flags.contains("O_TMPFILE"))
        return QString();
    if (!flags.contains("O_NOFOLLOW"))
        return QStringLiteral("follows a link at the name");
    // With O_NOFOLLOW but none of these flags, for example O_RDONLY|O_NOFOLLOW, opening a pipe at
    // the name could block.
    if (!flags.contains("O_NONBLOCK") && !flags.contains("O_DIRECTORY") && !flags.contains("O_PATH"))
        return QStringLiteral("may wait on a pipe at the name");
    return QString();
}

// Text that is not a whole number also gives -1, the same value the uid calls use for "leave
// unchanged".
qint64 number(const QByteArray& argument)
{
    bool ok = false;
    const qint64 value = argument.toLongLong(&ok);
    return ok ? value : -1;
}

// What a credential call that succeeded does to the thread's users.
void changeUsers(const _CRecord& record, _CThread* thread)
{
    const bool succeeded = record.result == "0";
    const qint64 first = number(record.arguments.value(0));
    const qint64 second = number(record.arguments.value(1));
    const qint64 third = number(record.arguments.value(2));
    // Taken before any change, so setuid(1000) by root moves all three users, while the same call
    // by a non-root thread moves only the effective one.
    const bool privileged = thread->effectiveUser == 0;
    if (record.call == "setfsuid") {
        const bool allowed = privileged || first == thread->realUser || first == thread->effectiveUser
            || first == thread->savedUser;
        if (first >= 0 && allowed)
            thread->fileUser = first;
        return;
    }
    if (!succeeded)
        return;
    if (record.call == "setuid") {
        if (privileged)
            thread->realUser = thread->savedUser = first;
        thread->effectiveUser = first;
    } else if (record.call == "setreuid" || record.call == "setresuid") {
        if (first >= 0)
            thread->realUser = first;
        if (second >= 0)
            thread->effectiveUser = second;
        if (record.call == "setresuid" && third >= 0)
            thread->savedUser = third;
        else if (record.call == "setreuid" && (first >= 0 || second >= 0))
            thread->savedUser = thread->effectiveUser;
    } else {
        return;
    }
    // Every uid change that gets here also resets the filesystem user to the new effective user.
    thread->fileUser = thread->effectiveUser;
}

// Follows the threads of a trace call by call: their rights, programs, folders and
// descriptors, and the folders other accounts may write.
class _CReplay
{
public:
    // Each replay works on its own copy of the hostile folders, which grows with folders that
    // non-root threads make.
    _CReplay(const QString& startFolder, const QHash<QString, QString>& hostile)
        : m_startFolder(startFolder)
        , m_hostile(hostile)
    {
    }

    // What the call changes; made: the thread or process it made, if any.
    void follow(const _CRecord& record, qint64 made)
    {
        // One unknown but the first (made by a call not traced) counts as root's.
        if (!m_threads.contains(record.thread))
            m_threads.insert(record.thread, m_threads.isEmpty() ? _CThread { 0, 0, 0, 0, record.thread, QString(), m_startFolder }
                                                                : _CThread { 0, 0, 0, 0, record.thread, QString(), QString() });
        // The new thread or process starts as a copy of its maker, with the same users, program
        // and folder.
        if (made > 0) {
            _CThread child = m_threads.value(record.thread);
            // A new process gets a copy of its maker's descriptor table and becomes the key for
            // its own. A thread made with CLONE_THREAD keeps sharing its process's table.
            const bool sameProcess = record.arguments.value(0).contains("CLONE_THREAD") || record.arguments.value(1).contains("CLONE_THREAD");
            if (!sameProcess) {
                m_descriptors.insert(made, m_descriptors.value(child.process));
                child.process = made;
            }
            m_threads.insert(made, child);
        }
        _CThread& thread = m_threads[record.thread];
        // With -y, strace prints AT_FDCWD with the current folder, so any call that shows it
        // refreshes the folder.
        for (const QByteArray& argument : record.arguments) {
            if (argument.startsWith("AT_FDCWD<"))
                thread.folder = descriptorPath(argument);
        }
        changeUsers(record, &thread);
        const bool succeeded = record.result == "0";
        if (record.call == "chdir" && succeeded)
            thread.folder = QDir::cleanPath(QDir(thread.folder).absoluteFilePath(quotedText(record.arguments.value(0))));
        if (record.call == "fchdir" && succeeded)
            thread.folder = descriptorPath(record.arguments.value(0));
        if (record.call == "execve" && succeeded)
            thread.program = QFileInfo(quotedText(record.arguments.value(0))).fileName();
        // "3</tmp/a>" gives 3. A result without '<', such as "-1 ENOENT ...", gives -1 and records
        // nothing.
        const int descriptor = int(number(record.result.left(qMax(record.result.indexOf('<'), 0))));
        // Covers open, openat and openat2 but not creat, so a file made by creat is unknown to
        // descriptorLookup.
        if (record.call.startsWith("open") && descriptor >= 0)
            m_descriptors[thread.process].insert(descriptor, descriptorPath(record.result));
    }

    void check(const _CRecord& record)
    {
        // Only calls in the shape table are checked.
        const auto shape = callShapes().constFind(record.call);
        if (shape == callShapes().constEnd())
            return;
        // follow always runs first for the same record, so the thread is already there.
        const _CThread& thread = m_threads[record.thread];
        const QSet<QByteArray> flags = flagsOf(record, *shape);
        for (const _CPathArgument& argument : shape->paths) {
            QString path = quotedText(record.arguments.value(argument.path));
            if (record.call == "bind")
                path = socketPath(record.arguments.value(argument.path));
            // An *at call's folder comes from its descriptor's annotation, which for AT_FDCWD is
            // the current folder too.
            const QString from = argument.folder < 0 ? thread.folder : descriptorPath(record.arguments.value(argument.folder));
            const QList<_CLookup> steps = magicLink(path, shape->last) ? descriptorLookup(thread, path) : lookups(from, path);
            // Empty when the path is not quoted text, the socket is not a named Unix one, or the
            // descriptor behind a /proc path is unknown.
            if (steps.isEmpty())
                continue;
            // Any call that touches a hostile folder is counted, whoever made it, at most once per
            // path argument.
            for (const _CLookup& step : steps) {
                if (m_hostile.contains(step.folder)) {
                    ++m_watchedCalls;
                    break;
                }
            }
            // Calls made with a non-root filesystem user are not reported. A folder such a thread
            // makes becomes hostile for later calls.
            if (thread.fileUser != 0) {
                // A folder another account made is that account's.
                if (record.call.startsWith("mkdir") && record.result == "0")
                    m_hostile.insert(joined(steps.last().folder, steps.last().name), QStringLiteral("uid %1").arg(thread.fileUser));
                continue;
            }
            // A link's target is followed only at the first path of linkat.
            const QSet<QByteArray> pathFlags = argument.path == shape->paths.first().path ? flags : QSet<QByteArray>();
            for (const _CLookup& step : steps) {
                const QString who = m_hostile.value(step.folder);
                // A hostile folder anywhere before the last name is always a risk, since a link or
                // another folder put there redirects the rest of the path.
                const QString risk = step.last ? lastNameRisk(shape->last, pathFlags) : QStringLiteral("looks a name up on the way");
                if (!who.isEmpty() && !risk.isEmpty()) {
                    // Only the first risky step of each path argument is reported, always with the
                    // path's full last name.
                    report(thread, record, joined(steps.last().folder, steps.last().name),
                           QStringLiteral("%1 in %2, which %3 may write").arg(risk, step.folder, who).simplified());
                    break;
                }
            }
        }
    }

    QList<CRootCallCheck::Violation> found() const { return m_found; }
    int watchedCalls() const { return m_watchedCalls; }

private:
    static QString socketPath(const QByteArray& address)
    {
        // "sun_path=" is nine characters, so the text passed to quotedText starts at its opening
        // quote.
        const int named = address.indexOf("sun_path=\"");
        return address.contains("AF_UNIX") && named >= 0 ? quotedText(address.mid(named + 9)) : QString();
    }

    // A path to one of the process's descriptors through /proc; the kernel follows it to
    // the descriptor's file without a name lookup. Only a call that acts on whatever the
    // name leads to is checked there: it is how the C library changes a mode or owner by
    // name without following a link.
    static bool magicLink(const QString& path, LastName last)
    {
        // Matches "/proc/self/fd/5", "/proc/thread-self/fd/5" and "/proc/1234/fd/5".
        static const QRegularExpression pattern(QStringLiteral("^/proc/(self|thread-self|[0-9]+)/fd/[0-9]+$"));
        return pattern.match(path).hasMatch() && last == LastName::Followed;
    }

    // The name the descriptor was opened by, as a last name.
    QList<_CLookup> descriptorLookup(const _CThread& thread, const QString& path) const
    {
        // "/proc/self/fd/5" splits into "", "proc", "self", "fd" and "5".
        const QStringList parts = path.split(QLatin1Char('/'));
        // "self" and "thread-self" mean the thread's own process. A number is used directly as the
        // key of a descriptor table.
        const qint64 process = parts.at(2).startsWith(QLatin1String("self")) || parts.at(2) == QLatin1String("thread-self")
            ? thread.process
            : parts.at(2).toLongLong();
        const QString file = m_descriptors.value(process).value(parts.at(4).toInt());
        if (file.isEmpty())
            return {};
        const QFileInfo info(file);
        return { _CLookup { info.path(), info.fileName(), true } };
    }

    void report(const _CThread& thread, const _CRecord& record, const QString& path, const QString& reason)
    {
        // The same program, call, path and reason count as one finding, however often they occur.
        const QString key = thread.program + QLatin1Char('|') + QString::fromLatin1(record.call) + QLatin1Char('|') + path
            + QLatin1Char('|') + reason;
        if (m_seen.contains(key)) {
            ++m_found[m_seen.value(key)].count;
            return;
        }
        m_seen.insert(key, m_found.size());
        m_found << CRootCallCheck::Violation { thread.program, QString::fromLatin1(record.call), path, reason, record.stack };
    }

    const QString m_startFolder;
    // Cleaned folder path mapped to who may write it, worded to fit into the report's reason.
    QHash<QString, QString> m_hostile;
    QHash<qint64, _CThread> m_threads;
    QHash<qint64, QHash<int, QString>> m_descriptors; // by process
    QList<CRootCallCheck::Violation> m_found;
    int m_watchedCalls = 0;
    // Each finding's key mapped to its place in m_found.
    QHash<QString, int> m_seen;
};

} // namespace

CRootCallCheck::CRootCallCheck(const QString& startFolder)
    : m_startFolder(startFolder)
{
}

// -f follows children, -y adds descriptor paths, which descriptorPath needs, -s keeps long paths
// whole, and -k adds stacks. Besides the table's calls, it traces the folder, clone and uid calls
// that follow uses.
QStringList CRootCallCheck::straceOptions(const QString& file, bool stacks)
{
    QStringList calls;
    // fchmodat2 is given a "?" prefix so strace accepts it even where it does not know it.
    for (auto shape = callShapes().cbegin(); shape != callShapes().cend(); ++shape) {
        // fchmodat2 is newer than some strace: "?" lets one that does not know it go on.
        calls << (shape.key() == "fchmodat2" ? QStringLiteral("?") : QString()) + QString::fromLatin1(shape.key());
    }
    calls << QStringLiteral("chdir") << QStringLiteral("fchdir") << QStringLiteral("clone")
          << QStringLiteral("clone3") << QStringLiteral("fork") << QStringLiteral("vfork") << QStringLiteral("setuid")
          << QStringLiteral("setreuid") << QStringLiteral("setresuid") << QStringLiteral("setfsuid");
    QStringList options { QStringLiteral("-f"), QStringLiteral("-qq"), QStringLiteral("-y"), QStringLiteral("-s"),
                          QStringLiteral("65536"), QStringLiteral("-e"), QStringLiteral("signal=none"), QStringLiteral("-e"),
                          QStringLiteral("trace=") + calls.join(QLatin1Char(',')), QStringLiteral("-o"), file };
    if (stacks)
        options.prepend(QStringLiteral("-k"));
    return options;
}

void CRootCallCheck::noteFolders(const QString& root)
{
    const QString top = QFileInfo(root).canonicalFilePath();
    // A root that cannot be resolved adds nothing.
    if (top.isEmpty())
        return;
    QStringList folders { top };
    // NoSymLinks keeps the walk from entering folders through links.
    QDirIterator below(top, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                       QDirIterator::Subdirectories);
    while (below.hasNext())
        folders << below.next();
    for (const QString& folder : qAsConst(folders)) {
        struct stat info {};
        // lstat, so a link's target is never classed in the link's place.
        if (::lstat(QFile::encodeName(folder).constData(), &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        // Checked in order, so a world-writable folder is named as "everybody" even when it also
        // has a non-root owner.
        if (info.st_mode & S_IWOTH)
            addHostileFolder(folder, QStringLiteral("everybody"));
        else if (info.st_uid != 0)
            addHostileFolder(folder, QStringLiteral("its owner, uid %1,").arg(info.st_uid));
        else if ((info.st_mode & S_IWGRP) && info.st_gid != 0)
            addHostileFolder(folder, QStringLiteral("its group, gid %1,").arg(info.st_gid));
    }
}

void CRootCallCheck::addHostileFolder(const QString& folder, const QString& who)
{
    // Cleaned so keys compare equal to the folders that lookups produces: "/tmp/a/" and "/tmp/a"
    // are one key.
    m_hostile.insert(QDir::cleanPath(folder), who);
}

QList<CRootCallCheck::Violation> CRootCallCheck::violations(const QByteArray& trace, int* watchedCalls) const
{
    // A fresh replay each time, so calling violations again on the same trace gives the same
    // result.
    _CReplay replay(m_startFolder, m_hostile);
    const QList<_CRecord> calls = records(trace);
    // The call that made each thread, so that it starts with its parent's rights.
    QHash<int, qint64> madeThread;
    // Each clone, clone3, fork or vfork record is mapped to the id of the thread or process it
    // made. A failed one, such as "-1 EAGAIN", maps to -1, which follow ignores.
    for (int i = 0; i < calls.size(); ++i) {
        const QByteArray& call = calls.at(i).call;
        if (call == "clone" || call == "clone3" || call == "fork" || call == "vfork")
            madeThread.insert(i, number(calls.at(i).result.split(' ').value(0)));
    }
    for (int i = 0; i < calls.size(); ++i) {
        // follow runs before check, so the call's own folder and thread are known when it is
        // checked. Records not in the map pass 0, meaning no child.
        replay.follow(calls.at(i), madeThread.value(i));
        replay.check(calls.at(i));
    }
    if (watchedCalls)
        *watchedCalls = replay.watchedCalls();
    return replay.found();
}

QStringList CRootCallCheck::describe(const QList<Violation>& found)
{
    QStringList texts;
    for (const Violation& violation : found) {
        // For example "useradd: openat /tmp/x: follows a link at the name in /tmp, which everybody
        // may write (3 times)". The count suffix appears only above one.
        QStringList lines { QStringLiteral("%1: %2 %3: %4%5")
                                .arg(violation.program, violation.call, violation.path, violation.reason,
                                     violation.count > 1 ? QStringLiteral(" (%1 times)").arg(violation.count) : QString()) };
        // At most twelve frames, each indented below its finding.
        for (const QString& frame : violation.stack.mid(0, 12))
            lines << QStringLiteral("        ") + frame;
        texts << lines.join(QLatin1Char('\n'));
    }
    return texts;
}
