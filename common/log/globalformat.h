#pragma once

#include <QString>

namespace Global {

QString sizeToString(qint64 bytes);
QString speedToString(qint64 bytesPerSecond);
QString bitSpeedToString(qint64 bytesPerSecond);
QString durationToString(qint64 seconds);
// The form a Russian noun takes after the count n: one for 1, 21, 101; few for 2-4,
// 22-24; many for 0, 5-20, 25 and every negative n. Every count shown with a noun
// takes its noun (and a verb that agrees with it) from here.
QString pluralForm(qint64 n, const QString& one, const QString& few, const QString& many);
// The count and its noun: "1 ошибка", "2 ошибки", "5 ошибок".
QString countOf(qint64 n, const QString& one, const QString& few, const QString& many);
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
