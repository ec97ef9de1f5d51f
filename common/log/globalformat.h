#pragma once

#include <QString>

namespace Global {

QString sizeToString(qint64 bytes);
QString speedToString(qint64 bytesPerSecond);
QString bitSpeedToString(qint64 bytesPerSecond);
QString durationToString(qint64 seconds);
QString pluralForm(int n, const QString& one, const QString& few, const QString& many);
QString elided(const QString& text, int length);
// Text for a log with every control character but those in kept written as "\xHH":
// a name from outside (a peer, a file) then stays printable and on its line.
QString escapedControls(const QString& text, const QString& kept = QString());

QString systemUserName();
QString currentUserName();
QString editionName();
QString versionBanner();
QString systemReport();

} // namespace Global
