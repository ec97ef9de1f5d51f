#pragma once

#include <QString>
#include <QStringList>

class QThread;
class _CDebugContext;

namespace Global {

enum DebugFlag { NoEcho = 0x1 };

// What a log entry is about. AlwaysCategory is always written, the others only with
// "Debug/all" or their own key (the table beside debug() in globaldebug.cpp).
enum DebugCategory {
    AlwaysCategory = 0,
    IpcDataCategory = 1,
    IpcExtraCategory = 2,
    IpcSecurityDaemonCategory = 3,
    IpcTransportCategory = 4,
    TransportAbonentsCategory = 5,
    TransportTransitCategory = 6,
    TransportConnectsCategory = 7,
    TransportDataLifetimeCategory = 8,
    TransportBaseProtocolCategory = 9,
    TransportProtocolCategory = 10,
    TransportProtocolAttachesCategory = 11,
    LinkNetSocketErrorCategory = 12,
    LinkSerialPortErrorCategory = 13,
    LinkSerialAtCommandsCategory = 14,
    LinkSerialPacketsCategory = 15,
    LinkSerialDataCategory = 16,
    TransportTasksCategory = 17,
    JournalsCategory = 18,
    MessagesAutodeleteCategory = 19,
    MessagesLockCategory = 20,
};

// Starts this module's foundation: the file services report into the log and take
// their defaults from the settings. Runs by itself at the module's first log line or
// trace; a program whose first foundation call is neither calls it once its
// installation tree is known.
void startFoundation();

// A line is also echoed to the console (Qt's message output, as a debug message of the
// category "ormix.log") only where the echo is on: off unless a program switches it on,
// as the daemons do. QT_LOGGING_RULES="ormix.log.debug=true" (or =false) in the
// environment decides over both.
void echoToConsole(bool on);

// Whether lines of the category are written now ("Debug/all" or its own key).
bool categoryEnabled(int category);

// Appends one entry to the process log. A category outside the enum is always
// written.
void debug(const QString& source, const QString& text, int category = 0, int flags = 0);
void forceDebug(const QString& text);

// Sends the calling thread's lines to the log of the given secrecy level instead of the
// process's own; -1 sends them back. A daemon serving a client of a level keeps what it
// logs about that client's work where only that level and above may read it.
void setThreadLogLevel(int level);
// The level set by setThreadLogLevel for the calling thread; -1: the process's own log.
int threadLogLevel();

// The calling thread's lines are about a remote peer (its address) until it is set
// empty: each line is cut to PeerLineBytes, and each kind of line is written in full a
// few times per peer and minute, then counted into one summary line (see
// CPeerLogSummary), so that what a peer makes the process log stays bounded.
const int PeerLineBytes = 512;
void setThreadPeer(const QString& peer);
QString threadPeer();

void setDebugContext(_CDebugContext* context);
_CDebugContext* debugContext();
int debugThreadNumber();
void releaseDebugThread(QThread* thread);
QStringList recentFunctions();

} // namespace Global
