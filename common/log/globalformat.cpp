/*
 * Formats the text the log shows: sizes and rates scaled by powers of 1024 to one decimal,
 * durations, Russian plural forms of counts, control characters escaped as "\xHH", and the system
 * report at the head of each new log file. The report is built from reportLine entries so that
 * values line up, joined with CRLF and closed by a blank line. Nothing is kept between calls; each
 * report reads the system afresh.
 */
#include "globalformat.h"

#include "globalfiles.h"
#include "globalpaths.h"
#include "systeminfo.h"
#include "useraccount.h"

#include <QDateTime>
#include <QLocale>
#include <QProcessEnvironment>
#include <QStorageInfo>
#include <QSysInfo>
#include <QTimeZone>

#include <algorithm>

namespace Global {
namespace {

// Indexed by the step scaled picks: entry 0 for values from 1024, entry 3 for 1024⁴ and beyond.
const char* const SizeUnits[4] = { "КБайт", "МБайт", "ГБайт", "ТБайт" };
const char* const ByteRateUnits[4] = { "КБайт/с", "МБайт/с", "ГБайт/с", "ТБайт/с" };
const char* const BitRateUnits[4] = { "Кбит/с", "Мбит/с", "Гбит/с", "Тбит/с" };

// belowStep: the text of n below the first step.
QString scaled(qint64 n, const QString& belowStep, const char* const units[4])
{
    // Below 1024 the caller's own text is used, so a byte count keeps its whole number and its
    // plural noun.
    if (n < 1024)
        return belowStep;
    int step = 0;
    double divisor = 1024.0;
    // Example: n = 3145728 moves the divisor to 1048576 at step 1 and stops, giving "3.0 МБайт".
    // Step stops at 3, so values past 1024⁵ show as thousands of the largest unit.
    while (step < 3 && double(n) >= divisor * 1024.0) {
        divisor *= 1024.0;
        ++step;
    }
    return QStringLiteral("%1 %2").arg(double(n) / divisor, 0, 'f', 1).arg(QString::fromUtf8(units[step]));
}

// The label is padded, not cut, so a label of 22 or more characters with its colon pushes its
// value right.
QString reportLine(const QString& label, const QString& value)
{
    // Every value starts in column 23.
    return (label + QLatin1Char(':')).leftJustified(22, QLatin1Char(' ')) + value;
}

QString environmentText()
{
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QString text;
    // Only the names with a non-empty value appear, each as "NAME - value, ". The trailing ", " is
    // chopped below; with no values the text stays empty.
    for (const char* name : { "HOME", "SESSIONNAME", "SystemDrive", "WINDIR", "PATH" }) {
        const QString value = environment.value(QLatin1String(name)).simplified();
        if (!value.isEmpty())
            text += QStringLiteral("%1 - %2, ").arg(QLatin1String(name), value);
    }
    text.chop(2);
    return text;
}

QString uptimeText(qint64 ms)
{
    const qint64 seconds = ms / 1000;
    QString text;
    // Zero days, hours and minutes are left out, but seconds always show: 90061000 ms gives "1 д.
    // 1 ч. 1 м. 1 с.", and 59000 ms gives "59 с.".
    if (seconds / 86400)
        text += QStringLiteral("%1 д. ").arg(seconds / 86400);
    if ((seconds / 3600) % 24)
        text += QStringLiteral("%1 ч. ").arg((seconds / 3600) % 24);
    if ((seconds / 60) % 60)
        text += QStringLiteral("%1 м. ").arg((seconds / 60) % 60);
    return text + QStringLiteral("%1 с.").arg(seconds % 60);
}

QString diskText()
{
    QDir dir(applicationDir());
    QStorageInfo volume(dir.absolutePath());
    // Parent folders are tried one by one until a valid volume is found or the root is passed.
    while (!volume.isValid() && dir.cdUp())
        volume = QStorageInfo(dir.absolutePath());
    return QStringLiteral("доступно %1 из %2").arg(sizeToString(volume.bytesAvailable()), sizeToString(volume.bytesTotal()));
}

QString timeZoneText()
{
    const QTimeZone zone = QTimeZone::systemTimeZone();
    const QDateTime now = QDateTime::currentDateTime();
    // The long name follows whether daylight time is in force now; the offset is also taken at
    // now.
    const QTimeZone::TimeType type = zone.isDaylightTime(now) ? QTimeZone::DaylightTime : QTimeZone::GenericTime;
    return QStringLiteral("%1 %2").arg(zone.displayName(now, QTimeZone::OffsetName), zone.displayName(type, QTimeZone::LongName, QLocale::system()));
}

} // namespace

QString sizeToString(qint64 bytes)
{
    // Below 1024 the count carries its Russian noun form, for example "2 байта" or "512 байт".
    return scaled(bytes, countOf(bytes, QStringLiteral("байт"), QStringLiteral("байта"), QStringLiteral("байт")), SizeUnits);
}

QString speedToString(qint64 bytesPerSecond)
{
    // Both rates are shown: 2048 bytes/s gives "2.0 КБайт/с (16.0 Кбит/с)".
    return QStringLiteral("%1 (%2)").arg(scaled(bytesPerSecond, QStringLiteral("%1 байт/с").arg(bytesPerSecond), ByteRateUnits), bitSpeedToString(bytesPerSecond));
}

QString bitSpeedToString(qint64 bytesPerSecond)
{
    return scaled(bytesPerSecond * 8, QStringLiteral("%1 бит/с").arg(bytesPerSecond * 8), BitRateUnits);
}

// From an hour on the seconds are dropped: 3725 gives "1 ч. 2 м.".
QString durationToString(qint64 seconds)
{
    if (seconds <= 59)
        return QStringLiteral("%1 сек.").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1 м. %2 сек.").arg(seconds / 60).arg(seconds % 60);
    return QStringLiteral("%1 ч. %2 м.").arg(seconds / 3600).arg((seconds / 60) % 60);
}

QString pluralForm(qint64 n, const QString& one, const QString& few, const QString& many)
{
    if (n < 0)
        return many;
    // Counts ending in 11–19 take "many" even though their last digit is 1–4: 112 is many, 21 is
    // one, 23 is few.
    const int lastTwo = int(n % 100);
    const int last = int(n % 10);
    if (lastTwo >= 10 && lastTwo <= 19)
        return many;
    if (last == 1)
        return one;
    if (last >= 2 && last <= 4)
        return few;
    return many;
}

QString countOf(qint64 n, const QString& one, const QString& few, const QString& many)
{
    return QStringLiteral("%1 %2").arg(n).arg(pluralForm(n, one, few, many));
}

QString elided(const QString& text, int length)
{
    // Text is cut only when it exceeds length by more than 3, so the result is never longer than
    // the input. With length 10, text of 13 characters stays whole, while 14 characters become 10
    // plus "...".
    if (text.size() > length + 3)
        return QStringLiteral("%1...").arg(text.left(length));
    return text;
}

QString escapedControls(const QString& text, const QString& kept)
{
    const auto escaped = [&kept](QChar c) {
        const ushort code = c.unicode();
        // Covers C0 controls, DEL and C1 controls, except those in kept.
        return (code < 0x20 || (code >= 0x7f && code <= 0x9f)) && !kept.contains(c);
    };
    // When nothing needs escaping the text is returned as is, without building a copy.
    if (std::none_of(text.cbegin(), text.cend(), escaped))
        return text;
    QString result;
    result.reserve(text.size() + 16);
    for (const QChar c : text) {
        if (escaped(c))
            result += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            result += c;
    }
    return result;
}

QString systemUserName()
{
    return Platform::userName();
}

QString currentUserName()
{
    return systemUserName();
}

QString editionName()
{
    return QStringLiteral("linux edition");
}

QString versionBanner()
{
    return QStringLiteral("Версия %1 %2        Builded at %3 %4 with Qt %5")
        .arg(QStringLiteral("3.0.25.0 release"), editionName(), QLatin1String(__DATE__), QLatin1String(__TIME__),
             QLatin1String(qVersion()));
}

QString systemReport()
{
    const Platform::MemoryStatus memory = Platform::memoryStatus();
    const QString user = currentUserName();
    const QStringList entries = {
        versionBanner(),
        reportLine(QStringLiteral("Каталог"), applicationDir().absolutePath()),
        reportLine(QStringLiteral("Версия ОС"),
                   QStringLiteral("%1 %2 (%3 %4 %5), %6")
                       .arg(QSysInfo::productType(), QSysInfo::productVersion(), Platform::osProductName(),
                            Platform::osBuildNumber(), Platform::osSystemRoot(), QSysInfo::kernelVersion())),
        reportLine(QStringLiteral("Окружение"), environmentText()),
        reportLine(QStringLiteral("Пользователь"), QStringLiteral("%1@%2").arg(user, QSysInfo::machineHostName()))
            + QStringLiteral("\r\n")
            + reportLine(QStringLiteral("Права администратора"),
                         Platform::isAdministrator() ? QStringLiteral("Да") : QStringLiteral("Нет")),
        reportLine(QStringLiteral("Порядок байт"),
                   QSysInfo::ByteOrder == QSysInfo::LittleEndian ? QStringLiteral("LittleEndian") : QStringLiteral("BigEndian")),
        reportLine(QStringLiteral("Процессор"),
                   QStringLiteral("%1, %2").arg(QSysInfo::currentCpuArchitecture(), Platform::processorName())),
        memory.known ? reportLine(QStringLiteral("ОЗУ"), QStringLiteral("свободно %1 из %2")
                                                           .arg(sizeToString(memory.available), sizeToString(memory.total)))
                     : QString(),
        reportLine(QStringLiteral("Жесткий диск"), diskText()),
        reportLine(QStringLiteral("Аптайм"), uptimeText(Platform::uptimeMs())),
        reportLine(QStringLiteral("Часовой пояс"), timeZoneText()),
    };
    // An entry left empty (memory unknown) still adds an empty line. The closing blank line
    // separates the report from the first log line.
    return entries.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n\r\n");
}

} // namespace Global
