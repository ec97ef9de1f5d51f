/*
 * Runs the ormixRoute program for the route editor and turns its stderr into text for messages.
 * runRouteCommand gives starting and finishing a separate timeout each. A result is marked
 * finished only after a normal exit, with exit code, stdout and stderr stored; otherwise only
 * error is set.
 */
#include "routecommand.h"

#include "consolecodec.h"
#include "globalpaths.h"

#include <QFileInfo>
#include <QProcess>
#include <QTextCodec>

QString consoleText(const QByteArray& bytes)
{
    QTextCodec* codec = QTextCodec::codecForName(Platform::consoleCodecName());
    // Falls back to the locale's codec when QTextCodec does not know the console codec name.
    return (codec ? codec : QTextCodec::codecForLocale())->toUnicode(bytes);
}

QString commandReason(const RouteCommandResult& result)
{
    const QString text = consoleText(result.errors).trimmed();
    return text.isEmpty() ? QString() : QStringLiteral("\n%1").arg(text);
}

QString routeProgram()
{
    // Prefers the program beside this executable; otherwise the bare name leaves the lookup to
    // PATH.
    const QString beside = Global::applicationDir().absoluteFilePath(QStringLiteral("ormixRoute"));
    return QFileInfo(beside).isExecutable() ? beside : QStringLiteral("ormixRoute");
}

RouteCommandResult runRouteCommand(const QStringList& arguments, int timeout)
{
    RouteCommandResult result;
    QProcess process;
    process.start(routeProgram(), arguments, QIODevice::ReadWrite);
    // stdin is closed at once, so a command that reads it sees end of input instead of waiting.
    process.closeWriteChannel();
    if (!process.waitForStarted(timeout)) {
        result.error = QStringLiteral("не удалось запустить команду: %1").arg(process.errorString());
        return result;
    }
    if (!process.waitForFinished(timeout)) {
        result.error = QStringLiteral("команда не завершилась за %1 с").arg(timeout / 1000);
        process.kill();
        process.waitForFinished(1000);
        return result;
    }
    if (process.exitStatus() != QProcess::NormalExit) {
        result.error = QStringLiteral("команда завершилась аварийно");
        return result;
    }
    result.finished = true;
    result.exitCode = process.exitCode();
    result.output = process.readAllStandardOutput();
    result.errors = process.readAllStandardError();
    return result;
}
