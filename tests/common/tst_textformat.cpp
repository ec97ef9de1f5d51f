// Guards the texts people read: sizes, speeds, durations, plural forms, shortened
// texts, the name filters and the system report.
#include "ctestinstallation.h"
#include "globalfiles.h"
#include "globalformat.h"

#include <QtTest>

class tst_TextFormat : public QObject
{
    Q_OBJECT

private slots:
    void sizesInTheirLargestUnit_data();
    void sizesInTheirLargestUnit();
    void speedsInBytesAndBits();
    void durationsInRussianUnits_data();
    void durationsInRussianUnits();
    void pluralFormsFollowRussianRules_data();
    void pluralFormsFollowRussianRules();
    void elidedText();
    void filteredNames_data();
    void filteredNames();
    void safeFileNames_data();
    void safeFileNames();
    void systemReportHasEveryLine();
};

// Below 1024 a size is whole bytes with the Russian plural word, negatives included. From 1024 it
// gets one decimal in the largest unit. 1048575 is 1023.999 KB, which rounds to "1024.0 КБайт"
// without moving to МБайт, and terabytes are the top unit.
void tst_TextFormat::sizesInTheirLargestUnit_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << qint64(0) << "0 байт";
    QTest::newRow("negative") << qint64(-5) << "-5 байт";
    QTest::newRow("one") << qint64(1) << "1 байт";
    QTest::newRow("two") << qint64(2) << "2 байта";
    QTest::newRow("eleven") << qint64(11) << "11 байт";
    QTest::newRow("1023") << qint64(1023) << "1023 байта";
    QTest::newRow("1024") << qint64(1024) << "1.0 КБайт";
    QTest::newRow("1536") << qint64(1536) << "1.5 КБайт";
    QTest::newRow("just below a megabyte") << qint64(1048575) << "1024.0 КБайт";
    QTest::newRow("megabyte") << qint64(1048576) << "1.0 МБайт";
    QTest::newRow("gigabyte") << (qint64(3) << 30) << "3.0 ГБайт";
    QTest::newRow("terabytes stay terabytes") << (qint64(2048) << 40) << "2048.0 ТБайт";
}

void tst_TextFormat::sizesInTheirLargestUnit()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(Global::sizeToString(bytes), text);
}

void tst_TextFormat::speedsInBytesAndBits()
{
    // 1536 B/s is 1.5 KB/s and 1536 * 8 = 12288 bit/s, i.e. 12.0 Кбит/с. bitSpeedToString also
    // takes bytes: 131072 * 8 = 1048576 gives 1.0 Мбит/с.
    QCOMPARE(Global::speedToString(1536), QStringLiteral("1.5 КБайт/с (12.0 Кбит/с)"));
    QCOMPARE(Global::speedToString(100), QStringLiteral("100 байт/с (800 бит/с)"));
    QCOMPARE(Global::bitSpeedToString(131072), QStringLiteral("1.0 Мбит/с"));
}

void tst_TextFormat::durationsInRussianUnits_data()
{
    // Under a minute shows seconds only, and under an hour minutes and seconds. From an hour on it
    // shows hours and minutes and drops seconds: 25*3600+61 = 90061 gives "25 ч. 1 м.", with no
    // days.
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("negative") << qint64(-3) << "-3 сек.";
    QTest::newRow("59") << qint64(59) << "59 сек.";
    QTest::newRow("60") << qint64(60) << "1 м. 0 сек.";
    QTest::newRow("3599") << qint64(3599) << "59 м. 59 сек.";
    QTest::newRow("3600") << qint64(3600) << "1 ч. 0 м.";
    QTest::newRow("25 h 1 m 1 s") << qint64(25 * 3600 + 61) << "25 ч. 1 м.";
}

void tst_TextFormat::durationsInRussianUnits()
{
    QFETCH(qint64, seconds);
    QFETCH(QString, text);
    QCOMPARE(Global::durationToString(seconds), text);
}

void tst_TextFormat::pluralFormsFollowRussianRules_data()
{
    // "one" when n ends in 1 but not in 11 (1, 21, 101). "few" for endings 2..4 outside 12..14.
    // Everything else is "many", including 0, 11..14, 111 and -1.
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("form");
    for (int n : { 1, 21, 101 })
        QTest::addRow("%d", n) << n << "one";
    for (int n : { 2, 22, 34 })
        QTest::addRow("%d", n) << n << "few";
    for (int n : { 0, 5, 11, 12, 14, 25, 111, -1 })
        QTest::addRow("%d", n) << n << "many";
}

void tst_TextFormat::pluralFormsFollowRussianRules()
{
    QFETCH(int, n);
    QFETCH(QString, form);
    QCOMPARE(Global::pluralForm(n, "one", "few", "many"), form);
}

void tst_TextFormat::elidedText()
{
    // A text within limit + 3 characters passes whole: 13 characters against 10 stay. At 14 it is
    // cut to 10 characters and "..." is added.
    QCOMPARE(Global::elided(QStringLiteral("abcdefghijklm"), 10), QStringLiteral("abcdefghijklm"));
    QCOMPARE(Global::elided(QStringLiteral("abcdefghijklmn"), 10), QStringLiteral("abcdefghij..."));
}

void tst_TextFormat::filteredNames_data()
{
    // Letters are lowercased, and only Cyrillic (ё included), Latin letters and digits stay.
    // "Straße" keeps "strae" and "Ωmega" keeps "mega".
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("filtered");
    QTest::newRow("Cyrillic with dash and blank") << "Узел-2 Север" << "узел2север";
    QTest::newRow("punctuation") << "A.B_C" << "abc";
    QTest::newRow("yo kept") << "Ёлка ёж" << "ёлкаёж";
    QTest::newRow("other alphabets dropped") << "Straße Ωmega" << "straemega";
    QTest::newRow("empty") << "" << "";
}

void tst_TextFormat::filteredNames()
{
    QFETCH(QString, name);
    QFETCH(QString, filtered);
    QCOMPARE(Global::filteredName(name), filtered);
}

void tst_TextFormat::safeFileNames_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("safe");
    // The forbidden characters are removed and runs of dots are cut: ".." vanishes and "..."
    // leaves one dot, while a single dot stays.
    QTest::newRow("colon, slash and dots") << "a:b/..c" << "abc";
    QTest::newRow("every forbidden character") << "\"<>:\\/|?*x" << "x";
    QTest::newRow("three dots leave one") << "a...b" << "a.b";
    QTest::newRow("single dot kept") << "file.log" << "file.log";
}

void tst_TextFormat::safeFileNames()
{
    QFETCH(QString, text);
    QFETCH(QString, safe);
    QCOMPARE(Global::safeFileName(text), safe);
}

void tst_TextFormat::systemReportHasEveryLine()
{
    CTestInstallation tree;
    // The report is CRLF lines ending in an empty line. The version line comes first, then the
    // folder, then ten labelled lines. Each label is padded so its value starts at column 22,
    // which the at(22) check enforces.
    const QString report = Global::systemReport();
    QVERIFY(report.endsWith(QStringLiteral("\r\n\r\n")));
    const QStringList lines = report.split(QStringLiteral("\r\n"));
    // The build stamp follows the compiler's date form "Mmm dd yyyy", with a space-padded day,
    // followed by hh:mm:ss.
    QVERIFY2(QRegularExpression(QStringLiteral("^Версия 3\\.0\\.25\\.0 release linux edition        Builded at "
                                               "\\w{3} [ \\d]\\d \\d{4} \\d\\d:\\d\\d:\\d\\d with Qt 5\\.\\d+\\.\\d+$"))
                 .match(lines.at(0)).hasMatch(),
             qPrintable(lines.at(0)));
    QCOMPARE(lines.at(1), QStringLiteral("Каталог:              %1").arg(tree.binDir()));
    const QStringList labels = { "Версия ОС:", "Окружение:", "Пользователь:", "Права администратора:", "Порядок байт:",
                                 "Процессор:", "ОЗУ:", "Жесткий диск:", "Аптайм:", "Часовой пояс:" };
    for (int i = 0; i < labels.size(); ++i) {
        QVERIFY2(lines.at(i + 2).startsWith(labels.at(i)), qPrintable(lines.at(i + 2)));
        QCOMPARE(lines.at(i + 2).at(22) == QLatin1Char(' '), false);
    }
    QVERIFY(QRegularExpression(QStringLiteral("^Аптайм: +(\\d+ д\\. )?(\\d+ ч\\. )?(\\d+ м\\. )?\\d+ с\\.$"))
                .match(lines.at(10)).hasMatch());
}

QTEST_GUILESS_MAIN(tst_TextFormat)
#include "tst_textformat.moc"
