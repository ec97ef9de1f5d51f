// Guards the operator's set-up of a workstation with ormixClient alone: the abonent
// directory, the channel and other settings files, deleting messages and the daemon's
// tasks. The program runs in a process of its own against a temporary installation
// tree; every file is read back with the store's own loaders and records, and the
// notices arrive at the transport daemon's IPC server running in this process.
#include "abonentcomsettings.h"
#include "abonentdedicatedsettings.h"
#include "abonentipsettings.h"
#include "cabonentsmodel.h"
#include "cautodeletionmessages.h"
#include "cchannelenablesettings.h"
#include "channeldedicatedsettings.h"
#include "channelipsettings.h"
#include "cipckey.h"
#include "csecrecymodel.h"
#include "ctask.h"
#include "ctaskoutputmessagedeleted.h"
#include "ctaskwarning.h"
#include "ctestinstallation.h"
#include "ctransmitinfo.h"
#include "_ctransportipcproxy.h"
#include "ctransportipcserver.h"
#include "globalfiles.h"
#include "globalpaths.h"
#include "ipcservertesting.h"

#include <QProcess>
#include <QtTest>

#include <memory>

namespace {

// Milliseconds allowed for a client run to finish, and for the watcher to start, empty its tasks
// and exit.
const int Timeout = 10000;

// Outcome of one client run; exitCode stays -1 when the process timed out or crashed, and out and
// err stay empty on a timeout.
struct Run
{
    int exitCode = -1;
    QString out;
    QString err;
};

// Empty for a missing or unreadable file, so the before-and-after comparisons treat both the same.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString channelText(const CAbonentsModel::Channel& channel)
{
    const QString state = channel.enabled ? QStringLiteral("on") : QStringLiteral("off");
    if (channel.type == 1) {
        AbonentIpSettings ip;
        return ip.fromByteArray(channel.settings).isEmpty() ? QStringLiteral("ip %1:%2 %3").arg(ip.address).arg(ip.port).arg(state)
                                                            : QStringLiteral("ip damaged");
    }
    if (channel.type == 2) {
        AbonentComSettings modem;
        return modem.fromByteArray(channel.settings).isEmpty()
                   ? QStringLiteral("modem %1 [%2] %3").arg(modem.number, modem.ports.join(','), state)
                   : QStringLiteral("modem damaged");
    }
    AbonentDedicatedSettings line;
    return line.fromByteArray(channel.settings).isEmpty() ? QStringLiteral("line %1 %2").arg(line.port, state)
                                                          : QStringLiteral("line damaged");
}

// The directory as the daemon and the operator's views load it, in a line per item.
QStringList directoryLines()
{
    // Groups are loaded only when the abonents loaded; the first error becomes the only line, so a
    // comparison with the expected lines fails and shows it.
    CAbonentsModel model;
    QString error = model.loadAbonents();
    if (error.isEmpty())
        error = model.loadGroups();
    if (!error.isEmpty())
        return { error };
    // The first line is always the own name, followed by one line for each top-level row in model
    // order.
    QStringList lines { QStringLiteral("own %1").arg(model.ownName()) };
    for (int row = 0; row < model.rowCount(); ++row) {
        const CAbonentsModel::Item* item = model.item(model.index(row, 0));
        // A group row lists its members' names joined by commas, e.g. "group Офис: Beta,Gamma".
        if (item->type == CAbonentsModel::Group) {
            QStringList members;
            for (const auto& member : item->children)
                members.append(member->name);
            lines.append(QStringLiteral("group %1: %2").arg(item->name, members.join(',')));
            continue;
        }
        QStringList channels;
        for (const CAbonentsModel::Channel& channel : item->channels)
            channels.append(channelText(channel));
        // An abonent row reads "Gamma via Beta" when reached through a transit, else "Beta
        // direct", with its channels appended in stored order and separated by "; ".
        QString line = item->connectionType == CAbonentsModel::ThroughTransit
                           ? QStringLiteral("%1 via %2").arg(item->name, item->transitName)
                           : QStringLiteral("%1 direct").arg(item->name);
        if (!channels.isEmpty())
            line += QStringLiteral(": ") + channels.join(QStringLiteral("; "));
        lines.append(line);
    }
    return lines;
}

// Reads the IP channel file straight through its loader; the four fields print in a fixed order,
// with the online flag as 1 or 0, e.g. "port 18777 max 10 block 256 online 1".
QString ipChannelText()
{
    ChannelIpSettings settings;
    const QString error = settings.fromByteArray(fileBytes(Global::channelIpFilePath()));
    return error.isEmpty() ? QStringLiteral("port %1 max %2 block %3 online %4")
                                 .arg(settings.port)
                                 .arg(settings.maxChannels)
                                 .arg(settings.blockSizeKb)
                                 .arg(settings.checkOnline)
                           : error;
}

// Channel types 1, 2 and 3 are printed as ip, modem and line with 1 or 0 each, or the load error
// instead.
QString channelTypesText()
{
    CChannelEnableSettings settings;
    const QString error = settings.load();
    return error.isEmpty() ? QStringLiteral("ip %1 modem %2 line %3")
                                 .arg(settings.isEnabled(1))
                                 .arg(settings.isEnabled(2))
                                 .arg(settings.isEnabled(3))
                           : error;
}

// Level names joined by "|", e.g. "Открыто|ДСП"; the load error instead when loading fails.
QString secrecyText()
{
    CSecrecyModel levels;
    const QString error = levels.load();
    return error.isEmpty() ? levels.toList().join('|') : error;
}

// The enabled flag, then the selected output statuses, e.g. "1 3,7", or "0 " when off with none
// selected; the statuses are gathered even when loading failed, but only shown on success.
QString autoDeletionText()
{
    CAutoDeletionMessages settings;
    const QString error = settings.load();
    QStringList statuses;
    for (int status : settings.selectedOutputStatuses())
        statuses.append(QString::number(status));
    return error.isEmpty() ? QStringLiteral("%1 %2").arg(settings.outputEnabled()).arg(statuses.join(',')) : error;
}

} // namespace

// Every test runs the client binary against one shared tree. init clears the settings files,
// writes a fresh IPC port and starts a server with a recorder, and cleanup drops both again.
class tst_OrmixClientSetup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void directoryCommands_data();
    void directoryCommands();
    void damagedDirectoryIsNotOverwritten();
    void settingsCommands_data();
    void settingsCommands();
    void setupNamesTheWorkstationAndItsIpcPort();
    void deletingAnOutputMessageTellsItsReceivers();
    void inputMessagesAreListedShownAndDeleted();
    void watchShowsTasksAndRemovesThem();

private:
    Run run(const QStringList& arguments) const;
    // Runs each command in turn; the run of the last one, or of the first that failed.
    Run runAll(const QList<QStringList>& commands);
    // Makes a new server and recorder and starts the server; runAll and init call it after the
    // previous pair is gone.
    void startServer();
    // Deletes every settings file the tests write, so each loader starts from its defaults.
    void removeSettings();

    // Made once in initTestCase and kept for the whole case, so files outside the settings list
    // stay from one test to the next.
    std::unique_ptr<CTestInstallation> m_tree;
    std::unique_ptr<CTransportIpcServer> m_server;
    // Its events list holds the notices the server received, as strings the tests compare with the
    // expected ones.
    std::unique_ptr<Recorder> m_recorder;
};

void tst_OrmixClientSetup::initTestCase()
{
    // The tree exists and is activated before any key or path is derived from it.
    m_tree = std::make_unique<CTestInstallation>();
    CIpcKey::shared(); // this process's key is the tree's from now on
}

void tst_OrmixClientSetup::init()
{
    // Settings left by an earlier test would change what the loaders return, so each test starts
    // without them.
    removeSettings();
    // A new port for each test's IPC server, written where the client reads it; freePort keeps it
    // reserved for this process.
    m_tree->writeSetting(QStringLiteral("Ports/transportIpc"), freePort());
    startServer();
}

void tst_OrmixClientSetup::cleanup()
{
    // The recorder is made from the server, so it goes before the server does.
    m_recorder.reset();
    m_server.reset();
}

void tst_OrmixClientSetup::removeSettings()
{
    // Every file the directory and settings commands write; a missing file is no error.
    for (const QString& path : { Global::abonentsFilePath(), Global::groupsFilePath(), Global::channelIpFilePath(),
                                 Global::channelDedicatedFilePath(), Global::channelsFilePath(),
                                 Global::secrecyFilePath(), Global::autoDeletionFilePath() })
        QFile::remove(path);
}

Run tst_OrmixClientSetup::run(const QStringList& arguments) const
{
    QProcess process;
    // --root points the client at the test tree; the test's arguments follow it.
    process.start(QStringLiteral(ORMIX_CLIENT_PATH), QStringList { "--root", m_tree->root() } + arguments);
    Run result;
    // On a timeout the process is killed and waited for, and the result keeps exitCode -1 with no
    // output.
    if (!process.waitForFinished(Timeout)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    // A crash also counts as -1, so no test mistakes it for a clean exit.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// Without the server: exit code 2 says the work on disk is done and nobody was told.
Run tst_OrmixClientSetup::runAll(const QList<QStringList>& commands)
{
    // Server and recorder go first, so a setup command finds no listener and its notices never
    // reach the recorder the test will check; startServer makes both afresh.
    m_recorder.reset();
    m_server.reset();
    Run last;
    for (const QStringList& command : commands) {
        last = run(command);
        // Any code other than 0 or 2 ends the sequence, and that run is returned unchanged. A 2 is
        // turned into 0, so callers check for 0 alone: setup, then abonent add, each exiting 2,
        // give 0.
        if (last.exitCode != 0 && last.exitCode != 2)
            break;
        last.exitCode = 0;
    }
    // Started again even after a failed command, so the rest of the test and cleanup find a
    // server.
    startServer();
    return last;
}

void tst_OrmixClientSetup::startServer()
{
    // The recorder is attached before the server starts listening.
    m_server = std::make_unique<CTransportIpcServer>();
    m_recorder = std::make_unique<Recorder>(*m_server);
    // A failed start records the failure and returns from this helper only; the calling test
    // function carries on.
    QVERIFY(m_server->start());
}

using Commands = QList<QStringList>;

void tst_OrmixClientSetup::directoryCommands_data()
{
    // The commands that runAll runs first, the command under test, the expected error (empty means
    // success), the expected directory lines and the notices the server should record.
    QTest::addColumn<Commands>("setup");
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("directory");
    QTest::addColumn<QStringList>("notices");

    // Most rows start from a workstation named Alpha with one direct abonent Beta; own is the
    // first directory line, and abonents is the notice an abonent change is expected to send.
    const Commands beta { { "setup", "--name", "Alpha" }, { "abonent", "add", "Beta" } };
    const QStringList own { "own Alpha" };
    const QStringList abonents { "newAbonentsFile" };
    QTest::newRow("add direct") << Commands { { "setup", "--name", "Alpha" } } << QStringList { "abonent", "add", "Beta" }
                                << QString() << QStringList { own + QStringList { "Beta direct" } } << abonents;
    // With no port given, the address takes the port set on the IP channel, 18555 here.
    QTest::newRow("ip address, the channel's own port offered")
        << (beta + Commands { { "channel", "ip", "port", "18555" } })
        << QStringList { "abonent", "ip", "Beta", "10.0.0.2" } << QString()
        << QStringList { own + QStringList { "Beta direct: ip 10.0.0.2:18555 on" } } << abonents;
    // "beta" finds the abonent Beta, so the lookup ignores case, and the stored name keeps its own
    // spelling.
    QTest::newRow("ip address and port") << beta << QStringList { "abonent", "ip", "beta", "192.168.1.7", "18002" } << QString()
                                         << QStringList { own + QStringList { "Beta direct: ip 192.168.1.7:18002 on" } }
                                         << abonents;
    // A new channel goes after the existing one, so the modem is listed after ip.
    QTest::newRow("modem number and ports, after ip: tried second")
        << (beta + Commands { { "abonent", "ip", "Beta", "10.0.0.2", "18002" } })
        << QStringList { "abonent", "modem", "Beta", "T123", "/dev/ttyS0", "/dev/ttyS1" } << QString()
        << QStringList { own + QStringList { "Beta direct: ip 10.0.0.2:18002 on; modem T123 [/dev/ttyS0,/dev/ttyS1] on" } }
        << abonents;
    // A modem channel with no ports prints as "[]".
    QTest::newRow("order puts modem first")
        << (beta + Commands { { "abonent", "ip", "Beta", "10.0.0.2", "18002" }, { "abonent", "modem", "Beta", "T123" } })
        << QStringList { "abonent", "order", "Beta", "modem" } << QString()
        << QStringList { own + QStringList { "Beta direct: modem T123 [] on; ip 10.0.0.2:18002 on" } } << abonents;
    QTest::newRow("channel off")
        << (beta + Commands { { "abonent", "ip", "Beta", "10.0.0.2", "18002" } })
        << QStringList { "abonent", "channel", "Beta", "ip", "off" } << QString()
        << QStringList { own + QStringList { "Beta direct: ip 10.0.0.2:18002 off" } } << abonents;
    QTest::newRow("channel removed")
        << (beta + Commands { { "abonent", "ip", "Beta", "10.0.0.2", "18002" } })
        << QStringList { "abonent", "channel", "Beta", "ip", "remove" } << QString()
        << QStringList { own + QStringList { "Beta direct" } } << abonents;
    QTest::newRow("through a transit") << beta << QStringList { "abonent", "add", "Gamma", "Beta" } << QString()
                                       << QStringList { own + QStringList { "Beta direct", "Gamma via Beta" } } << abonents;
    QTest::newRow("back to direct")
        << (beta + Commands { { "abonent", "add", "Gamma", "Beta" } }) << QStringList { "abonent", "transit", "Gamma", "-" }
        << QString() << QStringList { own + QStringList { "Beta direct", "Gamma direct" } } << abonents;
    QTest::newRow("renamed") << beta << QStringList { "abonent", "rename", "Beta", "Бета" } << QString()
                             << QStringList { own + QStringList { "Бета direct" } } << abonents;
    QTest::newRow("removed") << (beta + Commands { { "abonent", "add", "Gamma" } })
                             << QStringList { "abonent", "remove", "Beta" } << QString()
                             << QStringList { own + QStringList { "Gamma direct" } } << abonents;
    QTest::newRow("group, no notice: the daemon never reads groups")
        << (beta + Commands { { "abonent", "add", "Gamma" } }) << QStringList { "group", "add", "Офис", "Beta", "gamma" }
        << QString() << QStringList { own + QStringList { "Beta direct", "Gamma direct", "group Офис: Beta,Gamma" } }
        << QStringList();
    // Group rows expect the directory to change but no notice at all.
    QTest::newRow("member leaves")
        << (beta + Commands { { "abonent", "add", "Gamma" }, { "group", "add", "Офис", "Beta", "Gamma" } })
        << QStringList { "group", "leave", "Офис", "Beta" } << QString()
        << QStringList { own + QStringList { "Beta direct", "Gamma direct", "group Офис: Gamma" } } << QStringList();
    QTest::newRow("group removed") << (beta + Commands { { "group", "add", "Офис", "Beta" } })
                                   << QStringList { "group", "remove", "Офис" } << QString()
                                   << QStringList { own + QStringList { "Beta direct" } } << QStringList();

    // Refusals leave the files as they were.
    QTest::newRow("name taken") << beta << QStringList { "abonent", "add", "BETA" }
                                << "Абонент 'BETA' уже есть в справочнике" << QStringList() << QStringList();
    // The error column is matched as a substring of stderr, so a row need not quote the whole
    // message.
    QTest::newRow("own name") << beta << QStringList { "abonent", "add", "Alpha" } << "собственное имя"
                              << QStringList() << QStringList();
    QTest::newRow("unknown transit") << beta << QStringList { "abonent", "add", "Gamma", "Delta" }
                                     << "Абонента 'Delta' нет в справочнике" << QStringList() << QStringList();
    // Gamma is reached through Beta, so making Gamma a transit is refused: a transit cannot itself
    // be called through another.
    QTest::newRow("transit of a transit")
        << (beta + Commands { { "abonent", "add", "Gamma", "Beta" } }) << QStringList { "abonent", "add", "Delta", "Gamma" }
        << "Транзитный абонент 'Gamma' сам вызывается через 'Beta'" << QStringList() << QStringList();
    QTest::newRow("own transit") << beta << QStringList { "abonent", "transit", "Beta", "Beta" }
                                 << "не может быть транзитным для самого себя" << QStringList() << QStringList();
    QTest::newRow("removing a transit in use") << (beta + Commands { { "abonent", "add", "Gamma", "Beta" } })
                                               << QStringList { "abonent", "remove", "Beta" }
                                               << "Через абонента 'Beta' вызывается 'Gamma'" << QStringList()
                                               << QStringList();
    QTest::newRow("no ip address") << beta << QStringList { "abonent", "ip", "Beta", "..." } << "Укажите IP адрес"
                                   << QStringList() << QStringList();
    QTest::newRow("bad ip address") << beta << QStringList { "abonent", "ip", "Beta", "0.1.2.3" }
                                    << "Указанный IP адрес не является верным" << QStringList() << QStringList();
    QTest::newRow("no phone number") << beta << QStringList { "abonent", "modem", "Beta", "" }
                                     << "Укажите телефонный номер" << QStringList() << QStringList();
    // Only /dev/ttyS4 is active on the dedicated channel that directoryCommands writes, so ttyS9
    // is refused.
    QTest::newRow("line port not in the channel")
        << beta << QStringList { "abonent", "line", "Beta", "/dev/ttyS9" }
        << "COM порт /dev/ttyS9 не включен в настройках выделенного канала" << QStringList() << QStringList();
    QTest::newRow("unknown abonent") << beta << QStringList { "abonent", "ip", "Delta", "10.0.0.3" }
                                     << "Абонента 'Delta' нет в справочнике" << QStringList() << QStringList();
    QTest::newRow("member unknown") << beta << QStringList { "group", "add", "Офис", "Delta" }
                                    << "Абонента 'Delta' нет в справочнике" << QStringList() << QStringList();
}

void tst_OrmixClientSetup::directoryCommands()
{
    QFETCH(Commands, setup);
    QFETCH(QStringList, command);
    QFETCH(QString, error);
    QFETCH(QStringList, directory);
    QFETCH(QStringList, notices);

    // A dedicated line with one active port, for the line rows.
    ChannelDedicatedSettings line;
    // init removed the dedicated channel file, so it is written again before setup, with one
    // active port for the line rows.
    DedicatedPortSettings port;
    port.active = true;
    port.port = QStringLiteral("/dev/ttyS4");
    line.ports.append(port);
    // safeSaving returns an empty text on success.
    QCOMPARE(Global::safeSaving(Global::channelDedicatedFilePath(), line.toByteArray()), QString());

    // Setup runs while the server is down, so none of its notices reach the recorder checked
    // below.
    const Run prepared = runAll(setup);
    QVERIFY2(prepared.exitCode == 0, qPrintable(prepared.err));
    // Bytes taken before the command, compared after a refusal to show that nothing was rewritten.
    const QByteArray abonentsBefore = fileBytes(Global::abonentsFilePath());
    const QByteArray groupsBefore = fileBytes(Global::groupsFilePath());

    const Run edited = run(command);
    // A refusal must exit 1, name the error on stderr, leave both files byte for byte and send no
    // notice; the 100 ms wait gives a stray notice time to arrive before the empty check.
    if (!error.isEmpty()) {
        QCOMPARE(edited.exitCode, 1);
        QVERIFY2(edited.err.contains(error), qPrintable(edited.err));
        QCOMPARE(fileBytes(Global::abonentsFilePath()), abonentsBefore);
        QCOMPARE(fileBytes(Global::groupsFilePath()), groupsBefore);
        QTest::qWait(100);
        QCOMPARE(m_recorder->events, QStringList());
        return;
    }
    QVERIFY2(edited.exitCode == 0, qPrintable(edited.err));
    // Read back through the store's loaders, not through the client's own output.
    QCOMPARE(directoryLines(), directory);
    // Polled, since notices arrive asynchronously over IPC.
    QTRY_COMPARE(m_recorder->events, notices);
    // The listing names what the loaders see.
    const Run listed = run({ "abonents" });
    // The own name line shows that the listing loads the edited files.
    QCOMPARE(listed.exitCode, 0);
    QVERIFY2(listed.out.contains(QStringLiteral("Собственное имя: Alpha")), qPrintable(listed.out));
}

// A directory that does not load is reported and left for the operator to mend.
void tst_OrmixClientSetup::damagedDirectoryIsNotOverwritten()
{
    // Bytes no loader accepts, written the same way the real files are.
    QCOMPARE(Global::safeSaving(Global::abonentsFilePath(), "not a directory"), QString());
    // Editing, listing and even setup all refuse with exit 4 and the decoding error.
    for (const QStringList& command : { QStringList { "abonent", "add", "Beta" }, QStringList { "abonents" },
                                        QStringList { "setup", "--name", "Alpha" } }) {
        const Run refused = run(command);
        QCOMPARE(refused.exitCode, 4);
        QVERIFY2(refused.err.contains("Не удалось расшифровать файл"), qPrintable(refused.err));
    }
    // The damaged bytes survive all three commands.
    QCOMPARE(fileBytes(Global::abonentsFilePath()), QByteArray("not a directory"));
}

void tst_OrmixClientSetup::settingsCommands_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("notice");

    // The file column is the stored settings after the command; the notice column is the one
    // notice expected.
    QTest::newRow("ip port") << QStringList { "channel", "ip", "port", "18777" } << QString()
                             << "port 18777 max 10 block 256 online 1" << "channelSettingsChanged";
    // Keys not given keep the values seen in a fresh tree: port 18001 here, and max 10, block 256,
    // online 1 in the row above.
    QTest::newRow("ip limits") << QStringList { "channel", "ip", "max-channels", "3", "block-size", "64", "check-online", "off" }
                               << QString() << "port 18001 max 3 block 64 online 0" << "channelSettingsChanged";
    // Refused rows expect neither a stored text nor a notice.
    QTest::newRow("ip port below 1025") << QStringList { "channel", "ip", "port", "80" } << "TCP порт должен быть от 1025"
                                        << QString() << QString();
    QTest::newRow("ip too many channels") << QStringList { "channel", "ip", "max-channels", "500" }
                                          << "Число соединений должно быть от 1 до 128" << QString() << QString();
    QTest::newRow("ip unknown key") << QStringList { "channel", "ip", "speed", "5" } << "Неизвестный параметр 'speed'"
                                    << QString() << QString();
    QTest::newRow("ip value not a number") << QStringList { "channel", "ip", "port", "many" }
                                           << "Неверное значение 'many' параметра port" << QString() << QString();
    QTest::newRow("channel types") << QStringList { "channel-types", "modem", "off", "line", "off" } << QString()
                                   << "ip 1 modem 0 line 0" << "channelEnableSettingsChanged";
    QTest::newRow("channel type unknown") << QStringList { "channel-types", "radio", "on" } << "ip|modem|line on|off"
                                          << QString() << QString();
    QTest::newRow("secrecy levels") << QStringList { "secrecy", "Открыто", "ДСП" } << QString() << "Открыто|ДСП"
                                    << "secrecyFileChanged";
    QTest::newRow("five secrecy levels") << QStringList { "secrecy", "a", "b", "c", "d", "e" } << "не больше 4"
                                         << QString() << QString();
    QTest::newRow("auto deletion on") << QStringList { "auto-deletion", "on", "3,7" } << QString() << "1 3,7"
                                      << "autoDeleteSettingsChanged";
    // Off with no statuses prints "0 ", with a trailing space.
    QTest::newRow("auto deletion off") << QStringList { "auto-deletion", "off" } << QString() << "0 "
                                       << "autoDeleteSettingsChanged";
    QTest::newRow("auto deletion bad status") << QStringList { "auto-deletion", "on", "3,42" } << "номера статусов"
                                              << QString() << QString();
}

void tst_OrmixClientSetup::settingsCommands()
{
    QFETCH(QStringList, command);
    QFETCH(QString, error);
    QFETCH(QString, file);
    QFETCH(QString, notice);

    // The settings files present before, so a refusal is shown to create no file at all.
    const QStringList filesBefore = Global::settingsDir().entryList(QDir::Files);
    const Run changed = run(command);
    if (!error.isEmpty()) {
        QCOMPARE(changed.exitCode, 1);
        QVERIFY2(changed.err.contains(error), qPrintable(changed.err));
        QTest::qWait(100);
        QCOMPARE(m_recorder->events, QStringList());
        QCOMPARE(Global::settingsDir().entryList(QDir::Files), filesBefore);
        return;
    }
    QVERIFY2(changed.exitCode == 0, qPrintable(changed.err));
    const QString& what = command.first();
    // Picks the reader by the command word; anything other than channel, channel-types and secrecy
    // is read as auto-deletion.
    const QString stored = what == QLatin1String("channel")         ? ipChannelText()
                           : what == QLatin1String("channel-types") ? channelTypesText()
                           : what == QLatin1String("secrecy")       ? secrecyText()
                                                                     : autoDeletionText();
    QCOMPARE(stored, file);
    // Exactly one notice, the one the row names.
    QTRY_COMPARE(m_recorder->events, QStringList { notice });
    // Shown without arguments, unchanged and without a notice.
    m_recorder->events.clear();
    // The bare command for the IP channel is "channel ip", two words; every other command keeps
    // only its first word.
    QCOMPARE(run(command.mid(0, what == QLatin1String("channel") ? 2 : 1)).exitCode, 0);
    QTest::qWait(100);
    // No notice after showing proves that showing only reads.
    QCOMPARE(m_recorder->events, QStringList());
}

void tst_OrmixClientSetup::setupNamesTheWorkstationAndItsIpcPort()
{
    const quint16 port = freePort();
    const Run first = run({ "setup", "--name", "Alpha", "--ipc-port", QString::number(port) });
    QVERIFY2(first.exitCode == 0, qPrintable(first.err));
    // Setup stores the IPC port in settings.ini, where readSetting finds it.
    QCOMPARE(m_tree->readSetting(QStringLiteral("Ports/transportIpc")).toInt(), int(port));
    // A fresh setup leaves a single secrecy level, "Несекретно".
    QCOMPARE(secrecyText(), QStringLiteral("Несекретно"));
    QCOMPARE(run({ "abonent", "add", "Beta" }).exitCode, 2); // nothing listens on the new port
    // A new own name keeps the abonents.
    QCOMPARE(run({ "setup", "--name", "Альфа" }).exitCode, 0);
    // Beta, added while nothing listened, is still there under the new own name.
    QCOMPARE(directoryLines(), (QStringList { "own Альфа", "Beta direct" }));
    // The own name is checked against abonents without case, so "beta" clashes with Beta.
    const Run taken = run({ "setup", "--name", "beta" });
    QCOMPARE(taken.exitCode, 1);
    QVERIFY2(taken.err.contains("Имя 'beta' уже носит абонент справочника"), qPrintable(taken.err));
    // Port 80 is refused, and the stored port stays the one set above.
    const Run badPort = run({ "setup", "--ipc-port", "80" });
    QCOMPARE(badPort.exitCode, 1);
    QCOMPARE(m_tree->readSetting(QStringLiteral("Ports/transportIpc")).toInt(), int(port));
}

// The receivers that have not had the whole message yet may hold part of it: the
// deletion task in "toTransport" names them, and the daemon hears of both.
void tst_OrmixClientSetup::deletingAnOutputMessageTellsItsReceivers()
{
    // The attachment lies in the tree root, outside the message folders.
    QFile attachment(m_tree->path("report.txt"));
    QVERIFY(attachment.open(QIODevice::WriteOnly));
    attachment.write("report\n");
    attachment.close();
    // The send runs with the server down, like the setup, so only the deletion's notices are
    // recorded.
    const Run sent = runAll({ { "setup", "--name", "Alpha" }, { "abonent", "add", "Beta" }, { "abonent", "add", "Gamma" },
                              { "send", "--to", "Beta,Gamma", attachment.fileName() } });
    QCOMPARE(sent.exitCode, 0);
    // Split on spaces: word 1 is the message id, and word 4, up to the first newline, is the
    // message folder.
    const QString id = sent.out.section(QLatin1Char(' '), 1, 1);
    const QString folder = sent.out.section(QLatin1Char(' '), 4, 4).section(QLatin1Char('\n'), 0, 0);
    QVERIFY(QDir(folder).exists());
    // Beta has it whole already.
    CTransmitInfo transmit;
    QCOMPARE(transmit.load(QDir(folder)), QString());
    // Marking Beta as having the whole message leaves Gamma the only receiver that may hold part
    // of it.
    transmit.info(Global::filteredName("Beta"))->state = CTransmitInfo::Info::Transmitted;
    QCOMPARE(transmit.save(QDir(folder)), QString());

    const Run deleted = run({ "delete", id });
    QVERIFY2(deleted.exitCode == 0, qPrintable(deleted.err));
    QVERIFY(!QDir(folder).exists());
    // Exactly one task file in the tasksToTransportDir(0) folder after the deletion.
    const QStringList tasks = Global::tasksToTransportDir(0).entryList({ "*.task" }, QDir::Files);
    QCOMPARE(tasks.size(), 1);
    const QString taskPath = Global::tasksToTransportDir(0).absoluteFilePath(tasks.first());
    QString error;
    const std::unique_ptr<CTask> task = CTask::load(taskPath, &error);
    QVERIFY2(task, qPrintable(error));
    // The loaded task must be the deletion kind, naming the message id and Gamma alone.
    QCOMPARE(task->type(), int(CTask::OutputMessageDeleted));
    const auto& deletion = static_cast<const CTaskOutputMessageDeleted&>(*task);
    QCOMPARE(deletion.messageId, id);
    QCOMPARE(deletion.receivers, QStringList { "Gamma" });
    // Two notices, in this order: the deletion, then the new task with its path.
    QTRY_COMPARE(m_recorder->events, (QStringList { QStringLiteral("messageDeleted(2,%1)").arg(id),
                                                    QStringLiteral("newTask(%1)").arg(taskPath) }));
    // Removed, so the task does not stay in the shared tree for later tests.
    QFile::remove(taskPath);
}

void tst_OrmixClientSetup::inputMessagesAreListedShownAndDeleted()
{
    // A file name in Cyrillic, which the show output below must name intact.
    QFile attachment(m_tree->path("отчет.txt"));
    QVERIFY(attachment.open(QIODevice::WriteOnly));
    attachment.write("report\n");
    attachment.close();
    const Run sent = runAll({ { "setup", "--name", "Alpha" }, { "abonent", "add", "Beta" },
                              { "send", "--to", "Beta", "--title", "Сводка", attachment.fileName() } });
    QCOMPARE(sent.exitCode, 0);
    const QString id = sent.out.section(QLatin1Char(' '), 1, 1);
    const QString output = sent.out.section(QLatin1Char(' '), 4, 4).section(QLatin1Char('\n'), 0, 0);
    // An input message is the same folder in "input/".
    QVERIFY(Global::makePath(Global::inputMessagesDir(0)));
    const QString input = Global::inputMessagesDir(0).absoluteFilePath(QFileInfo(output).fileName());
    QVERIFY(QDir().rename(output, input));

    const Run listed = run({ "input" });
    QCOMPARE(listed.exitCode, 0);
    // The listing names the message by its id and by its title.
    QVERIFY2(listed.out.contains(id) && listed.out.contains("тема 'Сводка'"), qPrintable(listed.out));
    const Run shown = run({ "input", "show", id });
    QCOMPARE(shown.exitCode, 0);
    // Show prints the attachment's path inside the message folder, under files/.
    QVERIFY2(shown.out.contains(QDir(input).absoluteFilePath("files/отчет.txt")), qPrintable(shown.out));
    // An unknown id exits 4.
    QCOMPARE(run({ "input", "show", "nothing" }).exitCode, 4);

    const Run deleted = run({ "input", "delete", id });
    QVERIFY2(deleted.exitCode == 0, qPrintable(deleted.err));
    QVERIFY(!QDir(input).exists());
    // Deleting an input message sends one notice naming its id.
    QTRY_COMPARE(m_recorder->events, QStringList { QStringLiteral("messageDeleted(1,%1)").arg(id) });
    // The listing says that no input messages remain.
    QVERIFY(run({ "input" }).out.contains("Входящих сообщений нет"));
}

// Tasks left for the operator do not pile up: a watcher shows each and removes it, also
// those that were waiting before it connected; `tasks` only lists them.
void tst_OrmixClientSetup::watchShowsTasksAndRemovesThem()
{
    // Tasks for the operator are written straight into the tasksToInterfaceDir(0) folder.
    QVERIFY(Global::makePath(Global::tasksToInterfaceDir(0)));
    // Saves a warning task under the given name and returns its path, or an empty text when saving
    // failed.
    const auto saveWarning = [](const QString& name, const QString& text) {
        CTaskWarning warning;
        warning.title = QStringLiteral("Канал");
        warning.text = text;
        const QString path = Global::tasksToInterfaceDir(0).absoluteFilePath(name);
        return warning.save(path, true).isEmpty() ? path : QString();
    };
    const QString waiting = saveWarning("00000001.task", "Линия занята");
    QVERIFY(!waiting.isEmpty());
    // Listing shows the task but leaves its file in place.
    const Run listed = run({ "tasks" });
    QCOMPARE(listed.exitCode, 0);
    QVERIFY2(listed.out.contains("Предупреждение: Канал. Линия занята"), qPrintable(listed.out));
    QVERIFY(QFile::exists(waiting));

    QProcess watcher;
    // The watcher keeps running until this test stops it.
    watcher.start(QStringLiteral(ORMIX_CLIENT_PATH), { "--root", m_tree->root(), "watch" });
    QVERIFY(watcher.waitForStarted(Timeout));
    // A task waiting before the watcher connected is shown and removed too.
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(waiting), Timeout);
    const QString announced = saveWarning("00000002.task", "Модем не отвечает");
    // Emitting newTask on the proxy announces the second task, which the watcher must then show
    // and remove.
    emit _CTransportIpcProxy::instance()->newTask(announced);
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(announced), Timeout);
    // stopping ends the watcher, which must then exit within the timeout.
    emit _CTransportIpcProxy::instance()->stopping();
    QVERIFY(watcher.waitForFinished(Timeout));
    const QString out = QString::fromUtf8(watcher.readAllStandardOutput());
    // Both warnings' texts appear in the watcher's output.
    QVERIFY2(out.contains("Линия занята") && out.contains("Модем не отвечает"), qPrintable(out));
    // No task is left once the watcher is done.
    QVERIFY(run({ "tasks" }).out.contains("Задач от транспорта нет"));
}

// Runs the tests with a QCoreApplication, whose event loop serves the IPC server during the waits.
QTEST_GUILESS_MAIN(tst_OrmixClientSetup)
#include "tst_ormixclientsetup.moc"
