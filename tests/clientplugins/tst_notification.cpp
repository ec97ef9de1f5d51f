// The ormix notification plug-in as the client program uses it: one window that shows
// the latest notification with its title, blinks red and yellow, wraps a long text and
// grows to show it within the screen, tells the host what happened in order, and keeps
// its geometry in the user's own settings, never in a file of the installation that
// other accounts read.
#include "cdesktopsettings.h"
#include "cnotificationfeedback.h"
#include "cnotificationplugin.h"
#include "cpanelhost.h"
#include "paneltree.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QtTest>

#include <cmath>

// Notes the feedback signals in the order they come.
class CFeedbackLog : public QObject
{
    Q_OBJECT

public:
    // The connections are made by signal and slot signature strings because the feedback object is
    // only known as a QObject; a signature the object lacks gives a runtime warning and leaves the
    // log empty.
    explicit CFeedbackLog(QObject* feedback)
    {
        connect(feedback, SIGNAL(activated()), this, SLOT(activated()));
        connect(feedback, SIGNAL(aboutToClose()), this, SLOT(aboutToClose()));
        connect(feedback, SIGNAL(saveUiSettings(QString, QVariant)), this, SLOT(saveUiSettings(QString, QVariant)));
    }

    // Signal names, and for saveUiSettings the settings key, in the order they arrived, so a test
    // can compare the whole sequence.
    QStringList events;
    // The last value received for each key.
    QVariantMap saved;

private slots:
    void activated() { events << QStringLiteral("activated"); }
    void aboutToClose() { events << QStringLiteral("aboutToClose"); }
    void saveUiSettings(const QString& name, const QVariant& value)
    {
        events << name;
        saved.insert(name, value);
    }
};

class TestNotification : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void pluginNamesItselfAndExportsItsApi();
    void displayCallsShareOneWindow();
    void longTextWrapsWithinTheScreen_data();
    void longTextWrapsWithinTheScreen();
    void closingStopsTheBlinkingOnItsLastColour();
    void textIsReadableOnBothColours();
    void doubleClickHidesAndTellsTheHost();
    void escapeClosesLikeTheCloseButton();
    void deletingThePluginAsksToSaveGeometry();
    void parentTakesTheWindowAlong();
    void geometryFromTheUsersOwnSettings();
    void maximizedFromTheUsersOwnSettings();

private:
    // Warns with the host's error when loading fails and returns null, so the caller's QVERIFY
    // stops the test.
    CNotificationPlugin* load(CPanelHost& host)
    {
        CNotificationPlugin* plugin = host.loadNotification(QStringLiteral(NOTIFICATION_PLUGIN));
        if (!plugin)
            qWarning("%s", qPrintable(host.errorString));
        return plugin;
    }
    // Looks the window up by object name each time instead of holding a pointer, so a test can see
    // that it is gone (null) after it was deleted; the first match wins.
    static QDialog* window()
    {
        for (QWidget* widget : QApplication::allWidgets()) {
            if (widget->objectName() == QLatin1String("COrmixNotificationWindow"))
                return qobject_cast<QDialog*>(widget);
        }
        return nullptr;
    }
    // Expects the window to exist; call it only after a display call.
    static QString text() { return window()->findChild<QLabel*>(QStringLiteral("lText"))->text(); }
    // Writes to the user's desktop settings, where the window reads its geometry from.
    void writeUi(const QString& key, const QVariant& value) { CDesktopSettings().setValue(key, value); }
};

// Empties settings/ and the user configuration folder before each test, so geometry saved when one
// test's plug-in is deleted cannot place the next test's window.
void TestNotification::init()
{
    PanelTree::reset();
}

void TestNotification::pluginNamesItselfAndExportsItsApi()
{
    CPanelHost host;
    CNotificationPlugin* plugin = load(host);
    QVERIFY(plugin);
    QCOMPARE(plugin->name(), QStringLiteral("Как в Ormix-Z v2"));
    QCOMPARE(plugin->description(),
             QStringLiteral("Окно уведомления как в старой Ormix.\nВнимание: данное окно отображает только самое последнее уведомление."));
    // Loading the plug-in alone creates no window; the window appears with the first display call.
    QVERIFY(!window());

    QLibrary library(QStringLiteral(NOTIFICATION_PLUGIN));
    QVERIFY(library.load());
    // The exported C functions are called directly: apiVersion must return 4, and deleteInstance
    // must accept a null pointer without crashing.
    QCOMPARE(reinterpret_cast<int (*)()>(library.resolve("apiVersion"))(), 4);
    reinterpret_cast<void (*)(CNotificationPlugin*)>(library.resolve("deleteInstance"))(nullptr);
}

void TestNotification::displayCallsShareOneWindow()
{
    CPanelHost host;
    CNotificationPlugin* plugin = load(host);
    QVERIFY(plugin);
    CNotificationFeedback* first = plugin->displayMessage(nullptr, QStringLiteral("Первое"), QStringLiteral("Текст 1"), 2);
    QVERIFY(window()->isVisible());
    CNotificationFeedback* second = plugin->displayWarning(nullptr, QStringLiteral("Второе"), QStringLiteral("Текст 2"));
    // A second display call returns the same feedback object and replaces the title and text, so
    // only the latest notification is shown.
    QCOMPARE(second, first);
    QCOMPARE(window()->windowTitle(), QStringLiteral("Второе"));
    QCOMPARE(text(), QStringLiteral("Текст 2"));
    // The window stays on top and has no close button in its title bar.
    QVERIFY(window()->windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(!(window()->windowFlags() & Qt::WindowCloseButtonHint));

    CNotificationFeedback* test = plugin->displayTest(nullptr);
    QCOMPARE(test, first);
    QCOMPARE(window()->windowTitle(), QStringLiteral("Тестовое уведомление"));
    // Either of the two texts is accepted for the test notification.
    QVERIFY(text() == QStringLiteral("Получено новое сообщение") || text() == QStringLiteral("Тестовое уведомление"));
}

void TestNotification::longTextWrapsWithinTheScreen_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("grows"); // wider or higher than the window's own size
    QTest::addColumn<bool>("whole"); // the screen has room for all of it
    const QString words = QStringLiteral("Получено новое сообщение от абонента Север с вложением отчета за прошлый месяц");
    // Joins the given number of copies of the sentence with single spaces.
    const auto repeated = [&words](int times) { return QVector<QString>(times, words).toList().join(QLatin1Char(' ')); };
    QTest::newRow("short") << QStringLiteral("Получено новое сообщение") << false << true;
    QTest::newRow("three lines' worth") << repeated(3) << true << true;
    // One word of 150 copies of a single letter, with no space, so the label cannot wrap it at a
    // word break.
    QTest::newRow("a word longer than a line") << QStringLiteral("Файл /") + QString(150, QChar(0x0416)) << true << true;
    // Sixty copies cannot fit within any screen, so the label stays shorter than its text needs.
    QTest::newRow("more than a screen") << repeated(60) << true << false;
}

// A fixed 600 by 60 lost both ends of a long text, and the title was never shown: the
// window grows to show the title and every line of the wrapped text, and stays within
// the screen's free area.
void TestNotification::longTextWrapsWithinTheScreen()
{
    QFETCH(QString, text);
    QFETCH(bool, grows);
    QFETCH(bool, whole);
    CPanelHost host;
    CNotificationPlugin* plugin = load(host);
    QVERIFY(plugin);
    plugin->displayMessage(nullptr, QStringLiteral("Заголовок"), text, 0);
    QDialog* shown = window();
    QLabel* title = shown->findChild<QLabel*>(QStringLiteral("lTitle"));
    QLabel* label = shown->findChild<QLabel*>(QStringLiteral("lText"));
    QCOMPARE(title->text(), QStringLiteral("Заголовок"));
    QVERIFY(title->isVisible());
    // The window may add zero-width spaces to the text it shows; with them removed, the label must
    // hold exactly the text it was given.
    QCOMPARE(label->text().remove(QChar(0x200B)), text);
    const QRect room = shown->screen()->availableGeometry();
    const QRect frame = shown->frameGeometry();
    // On failure the message gives the frame as "x,y WxH".
    QVERIFY2(room.contains(frame),
             qPrintable(QStringLiteral("%1,%2 %3x%4").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height())));
    // 600 by 80 is the window's default size (see geometryFromTheUsersOwnSettings): the short text
    // must keep it, and every other row must change it.
    QCOMPARE(shown->size() != QSize(600, 80), grows);
    // Waits until the layout has given both labels a width; before that, the measurements below
    // would be taken against zero.
    QTRY_VERIFY(label->width() > 0 && title->width() > 0);
    // Every line is within the label's width, and every line has its height.
    const QRect wrapped = label->fontMetrics().boundingRect(QRect(0, 0, label->width(), 1 << 20),
                                                            Qt::TextWordWrap | Qt::AlignCenter, label->text());
    QVERIFY2(wrapped.width() <= label->width(), qPrintable(QString::number(wrapped.width())));
    // The label has the full height its wrapped text needs only when the screen has room for it;
    // in the "more than a screen" row it must fall short.
    QCOMPARE(label->height() >= label->heightForWidth(label->width()), whole);
    QVERIFY(title->height() >= title->heightForWidth(title->width()));
    if (!whole)
        QCOMPARE(frame.height(), room.height());
}

void TestNotification::closingStopsTheBlinkingOnItsLastColour()
{
    CPanelHost host;
    CNotificationPlugin* plugin = load(host);
    QVERIFY(plugin);
    plugin->displayMessage(nullptr, QStringLiteral("Заголовок"), QStringLiteral("Текст"), 0);
    // Right after display, the background is yellow.
    QVERIFY(window()->styleSheet().contains(QStringLiteral("rgb(255, 255, 0)")));
    const QString red = QStringLiteral("QDialog{background-color: rgb(255, 0, 0);}");
    const QString yellow = QStringLiteral("QDialog{background-color: rgb(255, 255, 0);}");
    // Each switch must come within 2.5 s: first red, then back to yellow.
    QTRY_COMPARE_WITH_TIMEOUT(window()->styleSheet(), red, 2500);
    QTRY_COMPARE_WITH_TIMEOUT(window()->styleSheet(), yellow, 2500);
    // Closing stops the blinking on the colour of the last step.
    window()->close();
    // After 1.2 s the background must still be yellow, so closing also stopped the timer that
    // changes it.
    QTest::qWait(1200);
    QCOMPARE(window()->styleSheet(), yellow);
}

namespace {

// WCAG's relative luminance and contrast ratio of two colours.
double luminance(QRgb colour)
{
    const auto linear = [](int channel) {
        const double c = channel / 255.0;
        // Turns an 8-bit channel into linear light: 0 gives 0 and 255 gives ((1 + 0.055) /
        // 1.055)^2.4 = 1; values at or below 0.03928 after scaling use the straight-line part.
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    // Green weighs most: pure red gives 0.2126, and pure yellow gives 0.2126 + 0.7152 = 0.9278.
    return 0.2126 * linear(qRed(colour)) + 0.7152 * linear(qGreen(colour)) + 0.0722 * linear(qBlue(colour));
}

double contrast(QRgb a, QRgb b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    // The result runs from 1 for equal colours to 21 for black and white ((1 + 0.05) / (0 +
    // 0.05)); black on red gives 0.2626 / 0.05 = 5.25, and black on yellow gives 0.9778 / 0.05 =
    // 19.56.
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

// The label as drawn: its corner is the background, the pixel that differs most is the
// core of a letter.
double textContrast(QLabel* label)
{
    // The whole window is grabbed and the label's rectangle is mapped into it, so the pixels
    // include the dialog's background behind the label.
    const QImage image = label->window()->grab().toImage();
    const QRect area(label->mapTo(label->window(), QPoint(0, 0)), label->size());
    // The top-left pixel is taken as the background, which assumes that no letter touches that
    // corner.
    const QRgb background = image.pixel(area.topLeft());
    // Starts at 1, the ratio of a colour with itself, and keeps the largest ratio of any pixel
    // against the background.
    double best = 1;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x)
            best = qMax(best, contrast(background, image.pixel(x, y)));
    }
    return best;
}

} // namespace

// The window blinks red and yellow: its text must be read on both (4.5:1, as WCAG asks
// of normal text).
void TestNotification::textIsReadableOnBothColours()
{
    CPanelHost host;
    CNotificationPlugin* plugin = load(host);
    QVERIFY(plugin);
    plugin->displayMessage(nullptr, QStringLiteral("Заголовок"), QStringLiteral("Получено новое сообщение"), 0);
    QLabel* label = window()->findChild<QLabel*>(QStringLiteral("lText"));
    for (const QString& colour : { QStringLiteral("255, 0, 0"), QStringLiteral("255, 255, 0") }) {
        // The measurement is taken only once the stylesheet shows that colour, waiting at most 2.5
        // s.
        QTRY_VERIFY_WITH_TIMEOUT(window()->styleSheet().contains(colour), 2500);
        const double ratio = textContrast(label);
        QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("%1 on rgb(%2)").arg(ratio).arg(colour)));
    }
}

void TestNotification::doubleClickHidesAndTellsTheHost()
{
    CPanelHost host;
    CNotificationPlugin* plugin = load(host);
    QVERIFY(plugin);
    // The log holds the feedback object that the display call returned.
    CFeedbackLog log(plugin->displayMessage(nullptr, QStringLiteral("Заголовок"), QStringLiteral("Текст"), 0));
    QDialog* shown = window();
    const QPoint where = shown->pos();
    // A double-click must report activated and then aboutToClose, and must hide the window without
    // destroying it: window() still finds the same object.
    QTest::mouseDClick(shown, Qt::LeftButton);
    QCOMPARE(log.events, QStringList({ QStringLiteral("activated"), QStringLiteral("aboutToClose") }));
    QVERIFY(!shown->isVisible());
    QCOMPARE(window(), shown);

    // Shown again as it was, without reading its settings again.
    writeUi(QStringLiteral("COrmixNotificationWindow/pos"), QPoint(5, 7));
    plugin->displayMessage(nullptr, QStringLiteral("Снова"), QStringLiteral("Текст"), 0);
    QCOMPARE(window(), shown);
    QVERIFY(shown->isVisible());
    QCOMPARE(shown->pos(), where);

    shown->findChild<QPushButton*>(QStringLiteral("pbnClose"))->click();
    // The close button also ends with aboutToClose.
    QCOMPARE(log.events.last(), QStringLiteral("aboutToClose"));
    QVERIFY(!shown->isVisible());
}

void TestNotification::escapeClosesLikeTheCloseButton()
{
    CPanelHost host;
    CNotificationPlugin* plugin = load(host);
    QVERIFY(plugin);
    CFeedbackLog log(plugin->displayMessage(nullptr, QStringLiteral("Заголовок"), QStringLiteral("Текст"), 0));
    QDialog* shown = window();
    // Escape reports only aboutToClose, not activated, as the close button does.
    QTest::keyClick(shown, Qt::Key_Escape);
    QVERIFY(!shown->isVisible());
    QCOMPARE(log.events, QStringList { QStringLiteral("aboutToClose") });
    // The blinking stopped with it.
    const QString colour = shown->styleSheet();
    QTest::qWait(1200);
    QCOMPARE(shown->styleSheet(), colour);
}

void TestNotification::deletingThePluginAsksToSaveGeometry()
{
    // The log is kept outside the block so that it survives the host and records what the window
    // emits while the plug-in is deleted.
    std::unique_ptr<CFeedbackLog> log;
    {
        CPanelHost host;
        CNotificationPlugin* plugin = load(host);
        QVERIFY(plugin);
        log.reset(new CFeedbackLog(plugin->displayMessage(nullptr, QStringLiteral("Заголовок"), QStringLiteral("Текст"), 0)));
        window()->move(310, 220);
        window()->resize(640, 90);
    }
    // Destroying the host at the end of the block must destroy the window, which first emits
    // maximized, pos and size in that order.
    QVERIFY(!window());
    QCOMPARE(log->events, QStringList({ QStringLiteral("COrmixNotificationWindow/maximized"),
                                        QStringLiteral("COrmixNotificationWindow/pos"),
                                        QStringLiteral("COrmixNotificationWindow/size") }));
    QCOMPARE(log->saved.value(QStringLiteral("COrmixNotificationWindow/maximized")), QVariant(false));
    QCOMPARE(log->saved.value(QStringLiteral("COrmixNotificationWindow/pos")).toPoint(), QPoint(310, 220));
    QCOMPARE(log->saved.value(QStringLiteral("COrmixNotificationWindow/size")).toSize(), QSize(640, 90));
    // Kept by the window itself, in a folder of the user's alone.
    const CDesktopSettings own;
    QCOMPARE(own.value(QStringLiteral("COrmixNotificationWindow/pos")).toPoint(), QPoint(310, 220));
    QCOMPARE(own.value(QStringLiteral("COrmixNotificationWindow/size")).toSize(), QSize(640, 90));
    QCOMPARE(own.value(QStringLiteral("COrmixNotificationWindow/maximized")), QVariant(false));
    QVERIFY(CDesktopSettings::filePath().startsWith(PanelTree::configHome() + QLatin1Char('/')));
    // 0x0077 covers every group and other bit of QFile::Permissions, so the settings folder must
    // be open to its owner alone.
    QCOMPARE(QFileInfo(QFileInfo(CDesktopSettings::filePath()).absolutePath()).permissions() & 0x0077, QFile::Permissions());
    // No ui.ini is created in the installation's settings folder.
    QVERIFY(!QFileInfo::exists(PanelTree::settingsPath(QStringLiteral("ui.ini"))));
}

void TestNotification::parentTakesTheWindowAlong()
{
    CPanelHost host;
    CNotificationPlugin* plugin = load(host);
    QVERIFY(plugin);
    // The parent is a plain widget that the test deletes itself.
    auto* parent = new QWidget;
    CFeedbackLog log(plugin->displayMessage(parent, QStringLiteral("Заголовок"), QStringLiteral("Текст"), 0));
    QVERIFY(window());
    // Deleting the parent must take the window with it.
    delete parent;
    QVERIFY(!window());
    // Closed first (through the parent's destroyed signal), then destroyed with it.
    QCOMPARE(log.events, QStringList({ QStringLiteral("aboutToClose"), QStringLiteral("COrmixNotificationWindow/maximized"),
                                       QStringLiteral("COrmixNotificationWindow/pos"),
                                       QStringLiteral("COrmixNotificationWindow/size") }));

    // After the parent is gone, the next display call builds a new window instead of using the
    // deleted one.
    plugin->displayMessage(nullptr, QStringLiteral("Новое"), QStringLiteral("Текст"), 0);
    QVERIFY(window());
    QCOMPARE(window()->windowTitle(), QStringLiteral("Новое"));
}

// The installation's ui.ini, which every account reads, places no window.
void TestNotification::geometryFromTheUsersOwnSettings()
{
    // A position written to the installation's ui.ini must be ignored.
    QSettings installation(PanelTree::settingsPath(QStringLiteral("ui.ini")), QSettings::IniFormat);
    installation.setValue(QStringLiteral("COrmixNotificationWindow/pos"), QPoint(90, 70));
    installation.sync();
    {
        CPanelHost host;
        CNotificationPlugin* plugin = load(host);
        QVERIFY(plugin);
        plugin->displayMessage(nullptr, QStringLiteral("Заголовок"), QStringLiteral("Текст"), 0);
        // 200 from the corner, or less where the screen ends sooner.
        const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
        const QPoint corner = room.topLeft() + QPoint(200, 200);
        const QRect frame = window()->frameGeometry();
        // The default corner is 200 pixels from the top-left of the free area, pulled back so that
        // the frame fits: with a free area 800 by 250 at 0,0 and a frame 610 by 110, x = min(200,
        // 800 − 610 = 190) = 190 and y = min(200, 250 − 110 = 140) = 140.
        QCOMPARE(window()->pos(), QPoint(qMin(corner.x(), room.right() + 1 - frame.width()),
                                         qMin(corner.y(), room.bottom() + 1 - frame.height())));
        QCOMPARE(window()->size(), QSize(600, 80));
    }
    // Values written to the user's settings take effect with the next host and window.
    writeUi(QStringLiteral("COrmixNotificationWindow/pos"), QPoint(40, 30));
    writeUi(QStringLiteral("COrmixNotificationWindow/size"), QSize(700, 80));
    CPanelHost host;
    CNotificationPlugin* plugin = load(host);
    QVERIFY(plugin);
    plugin->displayMessage(nullptr, QStringLiteral("Заголовок"), QStringLiteral("Текст"), 0);
    QCOMPARE(window()->pos(), QPoint(40, 30));
    QCOMPARE(window()->size(), QSize(700, 80));
}

void TestNotification::maximizedFromTheUsersOwnSettings()
{
    writeUi(QStringLiteral("COrmixNotificationWindow/maximized"), true);
    std::unique_ptr<CFeedbackLog> log;
    {
        CPanelHost host;
        CNotificationPlugin* plugin = load(host);
        QVERIFY(plugin);
        log.reset(new CFeedbackLog(plugin->displayMessage(nullptr, QStringLiteral("Заголовок"), QStringLiteral("Текст"), 0)));
        QVERIFY(window()->isMaximized());
    }
    // A maximized window saves only its maximized flag when it goes, with no position or size.
    QCOMPARE(log->events, QStringList { QStringLiteral("COrmixNotificationWindow/maximized") });
    QCOMPARE(log->saved.value(QStringLiteral("COrmixNotificationWindow/maximized")), QVariant(true));
}

QTEST_MAIN(TestNotification)
#include "tst_notification.moc"
