#pragma once

class QString;

namespace Global {

// A report of the file services, through the log set by setFileLog.
void logFileEvent(const QString& source, const QString& text);

} // namespace Global
