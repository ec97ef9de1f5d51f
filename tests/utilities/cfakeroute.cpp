/*
 * Writes a shell script named ormixRoute into a bin folder and steers it through plain files
 * beside it. The setters write route.out, route.err, route.sleep and one route.code.<first
 * argument> per argument, and calls() reads back route.calls, which the script appends to on every
 * run. The script reads these files afresh each time it runs, so a setter affects only calls made
 * after it.
 */
#include "cfakeroute.h"

#include <QFile>

namespace {

// The subshell sets IFS to '|' so that "$*" joins the arguments with it: arguments print and -4
// give the line "print|-4". The exit code is read from route.code.$1, or is 0 when that file is
// absent.
const char script[] = "#!/bin/sh\n"
                      "d=$(dirname \"$0\")\n"
                      "(IFS='|'; printf '%s\\n' \"$*\") >> \"$d/route.calls\"\n"
                      "[ -f \"$d/route.sleep\" ] && sleep \"$(cat \"$d/route.sleep\")\"\n"
                      "[ -f \"$d/route.out\" ] && cat \"$d/route.out\"\n"
                      "[ -f \"$d/route.err\" ] && cat \"$d/route.err\" >&2\n"
                      "exit \"$(cat \"$d/route.code.$1\" 2>/dev/null || echo 0)\"\n";

} // namespace

CFakeRoute::CFakeRoute(const QString& binDir)
    : m_dir(binDir)
{
    write(QStringLiteral("ormixRoute"), script);
    // Owner-only read, write and execute; without the execute bit the script could not be run as a
    // program.
    QFile::setPermissions(m_dir.filePath(QStringLiteral("ormixRoute")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void CFakeRoute::setOutput(const QByteArray& output) const
{
    write(QStringLiteral("route.out"), output);
}

void CFakeRoute::setErrors(const QByteArray& errors) const
{
    write(QStringLiteral("route.err"), errors);
}

void CFakeRoute::setExitCode(const QString& firstArgument, int code) const
{
    write(QStringLiteral("route.code.") + firstArgument, QByteArray::number(code));
}

void CFakeRoute::setDelay(int seconds) const
{
    write(QStringLiteral("route.sleep"), QByteArray::number(seconds));
}

QStringList CFakeRoute::calls() const
{
    QFile file(m_dir.filePath(QStringLiteral("route.calls")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // SkipEmptyParts drops the empty piece after the last newline; a missing file gives an empty
    // list.
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

void CFakeRoute::removeProgram() const
{
    QFile::remove(m_dir.filePath(QStringLiteral("ormixRoute")));
}

// Truncate replaces what an earlier call wrote; a file that cannot be opened is left unchanged,
// with no report.
void CFakeRoute::write(const QString& name, const QByteArray& data) const
{
    QFile file(m_dir.filePath(name));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(data);
}
