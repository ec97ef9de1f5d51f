#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// One run of the route command: ormixRoute from the programs' folder, else from the
// search path. Started with an argument list, never through a shell.
struct RouteCommandResult
{
    // False when the command could not be started, crashed or did not finish in time
    // (it is then killed); error says which, in Russian.
    bool finished = false;
    QString error;
    int exitCode = -1;
    QByteArray output;
    QByteArray errors;

    bool succeeded() const { return finished && exitCode == 0; }
};

// The command's output as text, in the console's code page.
QString consoleText(const QByteArray& bytes);

// What the command said on stderr when it refused, on a line of its own for a message
// box; empty when it said nothing.
QString commandReason(const RouteCommandResult& result);

QString routeProgram();
RouteCommandResult runRouteCommand(const QStringList& arguments, int timeout);
