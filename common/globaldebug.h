#pragma once

#include <QString>
#include <QStringList>

class QThread;
class _CDebugContext;

namespace Global {

enum DebugFlag { NoEcho = 0x1 };

// Appends one entry to the process log. Category 0 and anything outside 1..20 is
// always written; 1..20 only with "Debug/all" or the category's own key.
void debug(const QString& source, const QString& text, int category = 0, int flags = 0);
void forceDebug(const QString& text);

void setDebugContext(_CDebugContext* context);
_CDebugContext* debugContext();
int debugThreadNumber();
void releaseDebugThread(QThread* thread);
QStringList recentFunctions();

} // namespace Global
