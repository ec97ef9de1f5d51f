// Pictures of every panel and window for a person to look at: run under a real X
// server (xvfb-run) with the output folder as the argument. Not a test.
#include "cchannelabonentsettingswidget.h"
#include "cchannelsettingsplugin.h"
#include "cchannelsettingswidget.h"
#include "cnotificationplugin.h"
#include "cpanelhost.h"
#include "paneltree.h"
#include "serialpanelfixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QScreen>
#include <QTimer>

using namespace SerialPanelFixture;

namespace {

// Output folder for every picture; main sets it before the first shot, and each file is saved as a
// name joined to this folder.
QString g_out;

// Saves the widget as drawn to "<name>.png" in g_out and replaces any file of that name; a widget
// that is not shown would be grabbed without its layout done.
void shoot(QWidget* widget, const QString& name)
{
    widget->show();
    // Lets the show, layout and paint events run before grab(), so the picture has the widget's
    // final size and contents.
    QApplication::processEvents();
    widget->grab().save(QDir(g_out).filePath(name + QStringLiteral(".png")));
}

// Takes two pictures per plug-in, plain and extended: "net" gives "net-channel.png" and
// "net-channel-extended.png"; each pass builds a fresh editor, which is freed at the end of that
// pass.
void channel(CPanelHost& host, CChannelSettingsPlugin* plugin, const QString& name)
{
    for (bool extended : { false, true }) {
        auto widget = host.channelWidget(plugin);
        // The display mode is set before loadData, so the editor fills the fields of the mode it
        // is pictured in from the settings file main wrote.
        widget->setDisplayExtendedSettings(extended);
        widget->loadData();
        shoot(widget.get(), name + (extended ? QStringLiteral("-channel-extended") : QStringLiteral("-channel")));
    }
}

// The abonent form is built from the plug-in's raw pointer and owned here, so it is freed after
// its single picture "<name>-abonent.png".
void abonent(CChannelSettingsPlugin* plugin, const QString& name, const QByteArray& blob, bool extended)
{
    std::unique_ptr<CChannelAbonentSettingsWidget> widget(plugin->createAbonentSettingsWidget());
    widget->setDisplayExtendedSettings(extended);
    widget->loadData(blob);
    shoot(widget.get(), name + QStringLiteral("-abonent"));
}

// Clicking "pbnAdd" opens the port dialog modally, and click() does not return until it closes;
// the timer is armed first so that it fires inside the dialog's own event loop.
void portDialog(CPanelHost& host, CChannelSettingsPlugin* plugin)
{
    auto widget = host.channelWidget(plugin);
    widget->loadData();
    // 200 ms after the click, it expects the dialog to be the active modal window, fills three
    // fields and saves two pictures.
    QTimer::singleShot(200, [] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        dialog->findChild<QCheckBox*>(QStringLiteral("chbxExtended"))->setChecked(true);
        dialog->findChild<QComboBox*>(QStringLiteral("cbxPort"))->setEditText(QStringLiteral("/dev/ttyUSB0"));
        // The doubled backslash makes the field show the four characters A, T, Z, backslash and
        // then r, as an operator would type them, not a carriage return.
        dialog->findChild<QLineEdit*>(QStringLiteral("leInitString"))->setText(QStringLiteral("ATZ\\r"));
        QApplication::processEvents();
        dialog->grab().save(QDir(g_out).filePath(QStringLiteral("serial-port-dialog.png")));
        // With the window manager's frame: which title-bar buttons it offers.
        QGuiApplication::primaryScreen()->grabWindow(0).save(
            QDir(g_out).filePath(QStringLiteral("serial-port-dialog-screen.png")));
        // Rejecting closes the dialog without applying anything, which ends its loop and lets the
        // click below return.
        dialog->reject();
    });
    widget->findChild<QPushButton*>(QStringLiteral("pbnAdd"))->click();
}

// Shows one notification and then reuses its window for later pictures; display calls share that
// window, so the pointer found here stays valid for the long texts below.
void notification(CPanelHost& host)
{
    CNotificationPlugin* plugin = host.loadNotification(QStringLiteral(NOTIFICATION_PLUGIN));
    plugin->displayMessage(nullptr, QStringLiteral("Новое сообщение"),
                           QStringLiteral("Получено новое сообщение от абонента Север с вложением отчета за прошлый месяц"), 0);
    // The active window is the fallback; a top-level widget with the notification window's object
    // name replaces it.
    QWidget* window = QApplication::activeWindow();
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QLatin1String("COrmixNotificationWindow"))
            window = widget;
    }
    for (const QString& colour : { QStringLiteral("red"), QStringLiteral("yellow") }) {
        // blink is called by name through the meta-object system, since the window's class is not
        // known here; the window starts yellow, so the first call gives red and the second yellow,
        // matching the file names.
        QMetaObject::invokeMethod(window, "blink");
        shoot(window, QStringLiteral("notification-") + colour);
    }
    // A text of many lines, and a path too long for one: the window grows within the screen.
    const QString sentence = QStringLiteral("Сообщение 1234510142612130345678901 от абонента Север не принято: нет места на диске. ");
    // Six copies of the sentence give a text of many lines, for the window to grow to.
    plugin->displayWarning(nullptr, QStringLiteral("Ошибка приема"), sentence.repeated(6));
    shoot(window, QStringLiteral("notification-long"));
    // A grab of the whole screen shows where the grown window lies within it.
    QGuiApplication::primaryScreen()->grabWindow(0).save(QDir(g_out).filePath(QStringLiteral("notification-long-screen.png")));
    plugin->displayWarning(nullptr, QStringLiteral("Файл не найден"),
                           QStringLiteral("Нет файла /opt/ormix/data/0/messages/output/") + QStringLiteral("0123456789").repeated(12));
    shoot(window, QStringLiteral("notification-path"));
}

} // namespace

// The order is needed: output folder, then an empty tree, then the settings files, and only then
// the plug-ins, whose editors read those files in loadData.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Without an argument the pictures go to the current folder.
    g_out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(g_out);
    // reset empties settings/, so it must come before the writes below or it would delete them.
    PanelTree::reset();
    // Two modem ports; the second is inactive and runs at 115200, so both states appear in the
    // pictures.
    PanelTree::write(QStringLiteral("channelCom.conf"),
                     comFile(1024, { port(QStringLiteral("/dev/ttyS0")), port(QStringLiteral("/dev/ttyUSB1"), false, 115200) }));
    PanelTree::write(QStringLiteral("channelDedicated.conf"), dedicatedFile(true, 2048, { port(QStringLiteral("/dev/ttyS2")) }));
    PanelTree::write(QStringLiteral("channelIp.conf"), QByteArray::fromHex("00000002 01 0000000A 00004651 00000040"));

    CPanelHost host;
    CChannelSettingsPlugin* net = host.loadPanel(QStringLiteral(PANEL_NET));
    CChannelSettingsPlugin* serial = host.loadPanel(QStringLiteral(PANEL_SERIAL));
    CChannelSettingsPlugin* leased = host.loadPanel(QStringLiteral(PANEL_LEASED));
    // If any plug-in fails to load, the program stops with the host's message and exit code 1, and
    // no pictures are taken.
    if (!net || !serial || !leased) {
        qWarning("%s", qPrintable(host.errorString));
        return 1;
    }
    channel(host, net, QStringLiteral("net"));
    abonent(net, QStringLiteral("net"), QByteArray::fromHex("00000002 00000010 0031 0030 002E 0030 002E 0030 002E 0035 00004651"), true);
    channel(host, serial, QStringLiteral("serial"));
    abonent(serial, QStringLiteral("serial"), CRecordBytes().i32(4).str(QStringLiteral("T123456")).list({ QStringLiteral("/dev/ttyS0") }).data(), false);
    // Comes after the serial channel pictures and opens its own editor to reach the port dialog.
    portDialog(host, serial);
    channel(host, leased, QStringLiteral("leased"));
    abonent(leased, QStringLiteral("leased"), CRecordBytes().i32(1).str(QStringLiteral("/dev/ttyS2")).data(), false);
    notification(host);
    // app.exec() is never entered; every picture relies on processEvents and on the dialog's own
    // modal loop.
    return 0;
}
