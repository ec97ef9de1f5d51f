// Guards the operator's set-up of a workstation with ormixClient alone: the abonent
// directory, the channel and other settings files, deleting messages and the daemon's
// tasks. The program runs in a process of its own against a temporary installation
// tree; every file is read back with the store's own loaders and records, and the
// notices arrive at the transport daemon's IPC server running in this process.
#include "abonentcomsettings.h"
#include "abonentdedicatedsettings.h"
#include "abonentipsettings.h"
#include "cabonentkeys.h"
#include "cabonentreleases.h"
#include "cabonentsmodel.h"
#include "cautodeletionmessages.h"
#include "cchannelenablesettings.h"
#include "cclienttestfixture.h"
#include "channelcomsettings.h"
#include "channeldedicatedsettings.h"
#include "channelipsettings.h"
#include "cipckey.h"
#include "cprivateetc.h"
#include "csecrecymodel.h"
#include "cmessagestatusmodel.h"
#include "ctask.h"
#include "ctaskmessagestatus.h"
#include "ctaskoutputmessagedeleted.h"
#include "ctaskwarning.h"
#include "ctransmitinfo.h"
#include "_ctransportipcproxy.h"
#include "globalfiles.h"
#include "globalpaths.h"

#include <QNetworkInterface>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Run = CClientTestFixture::Run;
const int Timeout = CClientTestFixture::Timeout;

// Reads a whole file, or gives an empty array when it cannot be opened, so a missing file and an
// empty one compare equal; the refusal checks compare snapshots taken this way, and a file absent
// before and after counts as unchanged.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Renders one channel of an abonent record: type 1 is read as IP, type 2 as modem, and any other
// value as a dedicated line. fromByteArray returns an empty string on success, so a record that
// fails to parse prints as "... damaged" instead of its fields.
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
        // Ports are joined with commas, so a modem given only a number prints "[]", as the row
        // that puts the modem first expects.
        return modem.fromByteArray(channel.settings).isEmpty()
                   ? QStringLiteral("modem %1 [%2] %3").arg(modem.number, modem.ports.join(','), state)
                   : QStringLiteral("modem damaged");
    }
    // Types 1 and 2 returned above, so every other type value, known or not, is parsed as a
    // dedicated line.
    AbonentDedicatedSettings line;
    return line.fromByteArray(channel.settings).isEmpty() ? QStringLiteral("line %1 %2").arg(line.port, state)
                                                          : QStringLiteral("line damaged");
}

// The directory as the daemon and the operator's views load it, in a line per item.
QStringList directoryLines()
{
    // Groups are loaded only when the abonents loaded; the first error comes back as the only
    // line, so a comparison with the expected directory fails and shows the message.
    CAbonentsModel model;
    QString error = model.loadAbonents();
    if (error.isEmpty())
        error = model.loadGroups();
    if (!error.isEmpty())
        return { error };
    // The own name always leads, before any abonent or group line.
    QStringList lines { QStringLiteral("own %1").arg(model.ownName()) };
    // Only the top-level rows of column 0 are walked; abonents and groups both sit there, and a
    // group's members are read from its children, not from further rows.
    for (int row = 0; row < model.rowCount(); ++row) {
        const CAbonentsModel::Item* item = model.item(model.index(row, 0));
        // Members print under the names stored in the directory, so "group add Офис Beta gamma"
        // lists "Beta,Gamma".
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
        // A transit abonent names its transit after "via"; every other connection type prints as
        // "direct".
        QString line = item->connectionType == CAbonentsModel::ThroughTransit
                           ? QStringLiteral("%1 via %2").arg(item->name, item->transitName)
                           : QStringLiteral("%1 direct").arg(item->name);
        // The colon and channel list appear only when there is at least one channel, so an abonent
        // whose only channel was removed reads "Beta direct".
        if (!channels.isEmpty())
            line += QStringLiteral(": ") + channels.join(QStringLiteral("; "));
        lines.append(line);
    }
    return lines;
}

QString ipChannelText()
{
    // Reads the IP channel file with the same record the program uses; on a parse error the error
    // text is returned in place of the fields, so the QCOMPARE shows it.
    ChannelIpSettings settings;
    const QString error = settings.fromByteArray(fileBytes(Global::channelIpFilePath()));
    // The fields print in a fixed order; after only the port is set to 18777, the other fields
    // keep their stored values and the row expects "port 18777 max 10 block 256 online 1".
    return error.isEmpty() ? QStringLiteral("port %1 max %2 block %3 online %4")
                                 .arg(settings.port)
                                 .arg(settings.maxChannels)
                                 .arg(settings.blockSizeKb)
                                 .arg(settings.checkOnline)
                           : error;
}

// Serves both serial channels: any record with blockSize and a ports list of ComPortSettings. The
// block size comes first, then one item per port in stored order, joined by "; ".
template<class Record>
QString serialChannelText(const QString& path)
{
    Record record;
    const QString error = record.fromByteArray(fileBytes(path));
    if (!error.isEmpty())
        return error;
    QStringList items { QStringLiteral("block %1").arg(record.blockSize) };
    // Each port prints name, active, speed, flow, data bits, parity, stop bits and the quoted init
    // string; the row given flow software, parity even and stop-bits 1.5 expects "/dev/ttyS0 1
    // 9600 2 7 2 3 'AT&F\\r'".
    for (const ComPortSettings& port : record.ports)
        items.append(QStringLiteral("%1 %2 %3 %4 %5 %6 %7 '%8'")
                         .arg(port.port)
                         .arg(port.active)
                         .arg(port.baudRate)
                         .arg(port.flowControl)
                         .arg(port.dataBits)
                         .arg(port.parity)
                         .arg(port.stopBits)
                         .arg(port.initString));
    return items.join(QStringLiteral("; "));
}

QString modemChannelText()
{
    // The modem channel has no field of its own beyond the shared serial ones.
    return serialChannelText<ChannelComSettings>(Global::channelComFilePath());
}

QString lineChannelText()
{
    // The file is parsed twice: here only for keepConnection, whose parse error is ignored because
    // the template call below parses again and reports it. A line with no ports gives "keep 0;
    // block 512".
    ChannelDedicatedSettings record;
    record.fromByteArray(fileBytes(Global::channelDedicatedFilePath()));
    return QStringLiteral("keep %1; ").arg(record.keepConnection)
           + serialChannelText<ChannelDedicatedSettings>(Global::channelDedicatedFilePath());
}

// Every file of "settings/" with its bytes.
QMap<QString, QByteArray> settingsFiles()
{
    // A snapshot keyed by file name; comparing two of them proves a command wrote, added and
    // removed nothing in the settings folder.
    QMap<QString, QByteArray> files;
    for (const QString& name : Global::settingsDir().entryList(QDir::Files))
        files.insert(name, fileBytes(Global::settingsDir().absoluteFilePath(name)));
    return files;
}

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

QString secrecyText()
{
    // Levels are joined with '|' in their stored order, for example "Открыто|ДСП"; a setup that
    // writes the defaults leaves the single level the setup test checks.
    CSecrecyModel levels;
    const QString error = levels.load();
    return error.isEmpty() ? levels.toList().join('|') : error;
}

QString autoDeletionText()
{
    // The statuses are gathered even when loading fails, but the error wins in the result; with
    // deletion off and no statuses the text is "0 " with a trailing space.
    CAutoDeletionMessages settings;
    const QString error = settings.load();
    QStringList statuses;
    for (int status : settings.selectedOutputStatuses())
        statuses.append(QString::number(status));
    return error.isEmpty() ? QStringLiteral("%1 %2").arg(settings.outputEnabled()).arg(statuses.join(',')) : error;
}

} // namespace

// Each test function starts from settings that were removed and a server that was started again by
// init, and cleanup stops that server.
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
    void keysFollowTheirAbonentAndComeFromRootAlone_data();
    void keysFollowTheirAbonentAndComeFromRootAlone();
    void keysSetAtOnceAreAllKept();
    void settingsCommands_data();
    void settingsCommands();
    void ipChannelListsOwnAddresses();
    void setupNamesTheWorkstationAndItsIpcPort();
    void setupTellsTheDaemonWhatItWrote_data();
    void setupTellsTheDaemonWhatItWrote();
    void setupLaysTheSettingsOut_data();
    void setupLaysTheSettingsOut();
    void setupNamesTheGroupsTheRelaysAccountLacks_data();
    void setupNamesTheGroupsTheRelaysAccountLacks();
    void deletingAnOutputMessageTellsItsReceivers();
    void inputMessagesAreListedShownAndDeleted();
    void watchShowsTasksAndRemovesThem();

private:
    // Runs the program once with these arguments; the Run carries the exit code and the captured
    // out and err text the tests inspect.
    Run run(const QStringList& arguments) const { return m_client->run(arguments); }
    // Runs each command in turn; the run of the last one, or of the first that failed.
    Run runAll(const QList<QStringList>& commands);
    // QVERIFY inside this helper records the failure and returns from the helper only; the calling
    // test goes on.
    void startServer();
    void removeSettings();

    // Created once in initTestCase and kept for the whole run, so every test shares one
    // installation tree and one program path.
    std::unique_ptr<CClientTestFixture> m_client;
    // Points into the fixture's tree and is valid as long as m_client lives; it owns nothing.
    CTestInstallation* m_tree = nullptr;
};

void tst_OrmixClientSetup::initTestCase()
{
    // The tree is taken only after the fixture exists, since m_tree points into it.
    m_client = std::make_unique<CClientTestFixture>();
    m_tree = &m_client->tree();
}

void tst_OrmixClientSetup::init()
{
    // Settings files are removed before the server starts, so every test begins with no directory,
    // channels, secrecy levels or auto-deletion settings and no notice about them.
    removeSettings();
    m_client->moveToFreePort();
    startServer();
}

void tst_OrmixClientSetup::cleanup()
{
    // Stopping here means a test that failed halfway still leaves no server for the next one's
    // init to meet.
    m_client->stopServer();
}

void tst_OrmixClientSetup::removeSettings()
{
    // Eight files are removed; QFile::remove simply returns false for a file that is not there.
    // The abonent key and release records and the IPC key are not among them, so the tests that
    // touch those clear or restore them themselves.
    for (const QString& path : { Global::abonentsFilePath(), Global::groupsFilePath(), Global::channelIpFilePath(),
                                 Global::channelComFilePath(), Global::channelDedicatedFilePath(),
                                 Global::channelsFilePath(), Global::secrecyFilePath(), Global::autoDeletionFilePath() })
        QFile::remove(path);
}

// Without the server: exit code 2 says the work on disk is done and nobody was told.
Run tst_OrmixClientSetup::runAll(const QList<QStringList>& commands)
{
    // Preparation runs with the server stopped, so none of its notices reach the events the test
    // later compares.
    m_client->stopServer();
    Run last;
    last.exitCode = 0;
    for (const QStringList& command : commands) {
        last = run(command);
        // Exit code 2 counts as success here; any other non-zero code stops the loop and is
        // returned as it is, with that command's output.
        if (last.exitCode != 0 && last.exitCode != 2)
            break;
        // Reset so that a last command ending with 2 reports 0; an empty list also returns 0.
        last.exitCode = 0;
    }
    // The server is started again even after a failed command, so the command under test always
    // has a listener.
    startServer();
    return last;
}

void tst_OrmixClientSetup::startServer()
{
    QVERIFY(m_client->startServer());
}

using Commands = QList<QStringList>;

void tst_OrmixClientSetup::directoryCommands_data()
{
    // setup runs without a listener, command is the one under test, error is a substring of its
    // stderr (empty means success), directory is the expected directoryLines and notices the
    // expected events.
    QTest::addColumn<Commands>("setup");
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("directory");
    QTest::addColumn<QStringList>("notices");

    // Alpha as the own name and one direct abonent Beta: the starting point of most rows.
    const Commands beta { { "setup", "--name", "Alpha" }, { "abonent", "add", "Beta" } };
    const QStringList own { "own Alpha" };
    // The notice every successful change of abonents is expected to send; group rows expect none.
    const QStringList abonents { "newAbonentsFile" };
    QTest::newRow("add direct") << Commands { { "setup", "--name", "Alpha" } } << QStringList { "abonent", "add", "Beta" }
                                << QString() << QStringList { own + QStringList { "Beta direct" } } << abonents;
    // No port is given to the abonent, so it takes the port set for the IP channel, 18555.
    QTest::newRow("ip address, the channel's own port offered")
        << (beta + Commands { { "channel", "ip", "port", "18555" } })
        << QStringList { "abonent", "ip", "Beta", "10.0.0.2" } << QString()
        << QStringList { own + QStringList { "Beta direct: ip 10.0.0.2:18555 on" } } << abonents;
    // The abonent is named "beta" but the record is Beta's, so the lookup ignores letter case.
    QTest::newRow("ip address and port") << beta << QStringList { "abonent", "ip", "beta", "192.168.1.7", "18002" } << QString()
                                         << QStringList { own + QStringList { "Beta direct: ip 192.168.1.7:18002 on" } }
                                         << abonents;
    QTest::newRow("modem number and ports, after ip: tried second")
        << (beta + Commands { { "abonent", "ip", "Beta", "10.0.0.2", "18002" } })
        << QStringList { "abonent", "modem", "Beta", "T123", "/dev/ttyS0", "/dev/ttyS1" } << QString()
        << QStringList { own + QStringList { "Beta direct: ip 10.0.0.2:18002 on; modem T123 [/dev/ttyS0,/dev/ttyS1] on" } }
        << abonents;
    // Reordering moves the modem channel ahead of the IP one in the stored list; the modem set
    // with a number only prints "[]".
    QTest::newRow("order puts modem first")
        << (beta + Commands { { "abonent", "ip", "Beta", "10.0.0.2", "18002" }, { "abonent", "modem", "Beta", "T123" } })
        << QStringList { "abonent", "order", "Beta", "modem" } << QString()
        << QStringList { own + QStringList { "Beta direct: modem T123 [] on; ip 10.0.0.2:18002 on" } } << abonents;
    QTest::newRow("channel off")
        << (beta + Commands { { "abonent", "ip", "Beta", "10.0.0.2", "18002" } })
        << QStringList { "abonent", "channel", "Beta", "ip", "off" } << QString()
        << QStringList { own + QStringList { "Beta direct: ip 10.0.0.2:18002 off" } } << abonents;
    // Removing the only channel drops the channel list altogether.
    QTest::newRow("channel removed")
        << (beta + Commands { { "abonent", "ip", "Beta", "10.0.0.2", "18002" } })
        << QStringList { "abonent", "channel", "Beta", "ip", "remove" } << QString()
        << QStringList { own + QStringList { "Beta direct" } } << abonents;
    // A second argument to "add" names the transit through which the new abonent is reached.
    QTest::newRow("through a transit") << beta << QStringList { "abonent", "add", "Gamma", "Beta" } << QString()
                                       << QStringList { own + QStringList { "Beta direct", "Gamma via Beta" } } << abonents;
    // "-" as the transit puts Gamma back on a direct connection.
    QTest::newRow("back to direct")
        << (beta + Commands { { "abonent", "add", "Gamma", "Beta" } }) << QStringList { "abonent", "transit", "Gamma", "-" }
        << QString() << QStringList { own + QStringList { "Beta direct", "Gamma direct" } } << abonents;
    QTest::newRow("renamed") << beta << QStringList { "abonent", "rename", "Beta", "Бета" } << QString()
                             << QStringList { own + QStringList { "Бета direct" } } << abonents;
    QTest::newRow("removed") << (beta + Commands { { "abonent", "add", "Gamma" } })
                             << QStringList { "abonent", "remove", "Beta" } << QString()
                             << QStringList { own + QStringList { "Gamma direct" } } << abonents;
    // The member "gamma" is stored under the abonent's own spelling, Gamma.
    QTest::newRow("group, no notice: the daemon never reads groups")
        << (beta + Commands { { "abonent", "add", "Gamma" } }) << QStringList { "group", "add", "Офис", "Beta", "gamma" }
        << QString() << QStringList { own + QStringList { "Beta direct", "Gamma direct", "group Офис: Beta,Gamma" } }
        << QStringList();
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
    // A refused row carries only the command and the error; its directory and notices columns stay
    // empty and are not checked.
    QTest::newRow("own name") << beta << QStringList { "abonent", "add", "Alpha" } << "собственное имя"
                              << QStringList() << QStringList();
    QTest::newRow("unknown transit") << beta << QStringList { "abonent", "add", "Gamma", "Delta" }
                                     << "Абонента 'Delta' нет в справочнике" << QStringList() << QStringList();
    // A transit must itself be direct: Gamma already goes through Beta, so it cannot carry Delta.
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
    // A port outside 1025 to 65535 is refused with the same limits the message names.
    QTest::newRow("ip port the panel does not offer") << beta << QStringList { "abonent", "ip", "Beta", "10.0.0.2", "80" }
                                                      << "TCP порт должен быть от 1025 до 65535" << QStringList()
                                                      << QStringList();
    QTest::newRow("bad ip address") << beta << QStringList { "abonent", "ip", "Beta", "0.1.2.3" }
                                    << "Указанный IP адрес не является верным" << QStringList() << QStringList();
    QTest::newRow("ip address part above 255") << beta << QStringList { "abonent", "ip", "Beta", "999.1.1.1", "18102" }
                                               << "Указанный IP адрес не является верным" << QStringList() << QStringList();
    QTest::newRow("no phone number") << beta << QStringList { "abonent", "modem", "Beta", "" }
                                     << "Укажите телефонный номер" << QStringList() << QStringList();
    // directoryCommands writes a dedicated channel whose only active port is /dev/ttyS4, so naming
    // /dev/ttyS9 is refused.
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
    // Each row's data is fetched by the column names declared in directoryCommands_data.
    QFETCH(Commands, setup);
    QFETCH(QStringList, command);
    QFETCH(QString, error);
    QFETCH(QStringList, directory);
    QFETCH(QStringList, notices);

    // A dedicated line with one active port, for the line rows.
    ChannelDedicatedSettings line;
    // The dedicated channel is written before preparation, since init removed the file; safeSaving
    // returns an empty string on success.
    DedicatedPortSettings port;
    port.active = true;
    port.port = QStringLiteral("/dev/ttyS4");
    line.ports.append(port);
    QCOMPARE(Global::safeSaving(Global::channelDedicatedFilePath(), line.toByteArray()), QString());

    // Preparation must end with 0, which runAll reports also for commands that ended with 2.
    const Run prepared = runAll(setup);
    QVERIFY2(prepared.exitCode == 0, qPrintable(prepared.err));
    // Byte snapshots taken after preparation, so a refusal can be shown to have left both files
    // exactly as they were.
    const QByteArray abonentsBefore = fileBytes(Global::abonentsFilePath());
    const QByteArray groupsBefore = fileBytes(Global::groupsFilePath());

    const Run edited = run(command);
    if (!error.isEmpty()) {
        // Every refusal ends with exit code 1 and names its error on stderr.
        QCOMPARE(edited.exitCode, 1);
        QVERIFY2(edited.err.contains(error), qPrintable(edited.err));
        QCOMPARE(fileBytes(Global::abonentsFilePath()), abonentsBefore);
        QCOMPARE(fileBytes(Global::groupsFilePath()), groupsBefore);
        // QTRY cannot prove that nothing arrives, so the test waits a fixed 100 ms before checking
        // that no notice came.
        QTest::qWait(100);
        QCOMPARE(m_client->events(), QStringList());
        return;
    }
    QVERIFY2(edited.exitCode == 0, qPrintable(edited.err));
    // The child has already exited, so the files can be read at once; notices come through the
    // event loop and are awaited with QTRY.
    QCOMPARE(directoryLines(), directory);
    QTRY_COMPARE(m_client->events(), notices);
    // The listing names what the loaders see.
    const Run listed = run({ "abonents" });
    // The listing must succeed and name the own name, Alpha, for every successful row.
    QCOMPARE(listed.exitCode, 0);
    QVERIFY2(listed.out.contains(QStringLiteral("Собственное имя: Alpha")), qPrintable(listed.out));
    // The relay takes no one on a line that no abonent's record names: the listing says so.
    const bool lineNamed = directory.join(QLatin1Char('\n')).contains(QStringLiteral("line /dev/ttyS4"));
    QCOMPARE(listed.out.contains(QStringLiteral("порт /dev/ttyS4 не задан ни одному абоненту")), !lineNamed);
}

// A directory that does not load is reported and left for the operator to mend.
void tst_OrmixClientSetup::damagedDirectoryIsNotOverwritten()
{
    // Bytes that the directory loader cannot read, written in the file's place.
    QCOMPARE(Global::safeSaving(Global::abonentsFilePath(), "not a directory"), QString());
    // Editing, listing and setup are each expected to refuse the unreadable file.
    for (const QStringList& command : { QStringList { "abonent", "add", "Beta" }, QStringList { "abonents" },
                                        QStringList { "setup", "--name", "Alpha" } }) {
        const Run refused = run(command);
        // Exit code 4, not the 1 of a refused argument, with the loader's error on stderr.
        QCOMPARE(refused.exitCode, 4);
        QVERIFY2(refused.err.contains("Не удалось расшифровать файл"), qPrintable(refused.err));
    }
    // setup too leaves the bytes in place instead of writing a fresh directory over them.
    QCOMPARE(fileBytes(Global::abonentsFilePath()), QByteArray("not a directory"));
}

// How the key file the last command names is laid out: the file, the folder that holds
// it and that folder's parent, each with owner and mode; "link" and "hard link" name the
// file by a second name.
struct KeyFile
{
    QString kind; // empty: none; "file", "link", "hard link"
    // The uid, also used as the gid, that setOwnerAndMode gives the key file; 0 is root.
    uint owner = 0;
    // The file's permission bits; the default 0600 lets only the owner read and write it.
    int mode = 0600;
    // Owner of the folder that holds the key; the folder's parent is always given owner 0.
    uint folderOwner = 0;
    // Permission bits of that folder; a sticky bit such as 01777 is part of the value.
    int folderMode = 0700;
    // Permission bits of the temporary directory the folder sits in, whose owner is always root.
    int parentMode = 0700;
};
// Lets KeyFile be a test data column and be fetched with QFETCH.
Q_DECLARE_METATYPE(KeyFile)

namespace {

// The relay's records of the abonents, as the relay reads them.
QString relayRecords()
{
    // Reads the relay's key record the way the relay does; a read error is returned as the whole
    // result.
    QHash<QString, QByteArray> keys;
    QString error;
    if (!CAbonentKeys::read(&keys, &error))
        return error;
    // Names are sorted so the text does not depend on hash order; the rows expect them in lower
    // case, for example "keys: bx" after Beta is renamed Bx.
    QStringList keyed = keys.keys();
    keyed.sort();
    QStringList released;
    // Only these three names are checked for a release record; after the removal row the result is
    // "keys: ; releases: ".
    for (const char* name : { "beta", "bx", "gamma" }) {
        if (CAbonentReleases::verified(QString::fromLatin1(name)) != CAbonentReleases::UnknownRelease)
            released.append(QString::fromLatin1(name));
    }
    return QStringLiteral("keys: %1; releases: %2").arg(keyed.join(','), released.join(','));
}

bool setOwnerAndMode(const QString& path, uint owner, int mode)
{
    // The same id is used as owner and group. chmod comes second, so the mode asked for is the
    // final one whatever chown changed; && stops at the first failure.
    const QByteArray name = QFile::encodeName(path);
    return ::chown(name.constData(), owner, owner) == 0 && ::chmod(name.constData(), mode_t(mode)) == 0;
}

// Lays the key file out below base as keyFile says; the path the command is given.
QString layOutKeyFile(const QString& base, const KeyFile& keyFile, const QByteArray& text)
{
    // The layout is base/keys/given.key; base is the test's temporary directory.
    const QString folder = base + QStringLiteral("/keys");
    const QString file = folder + QStringLiteral("/given.key");
    // Any failed step returns an empty path, which the caller checks before running a command with
    // it.
    if (!QDir().mkpath(folder))
        return QString();
    QFile written(file);
    if (!written.open(QIODevice::WriteOnly) || written.write(text) != text.size())
        return QString();
    written.close();
    // File, folder and base are owned and moded in that order; base always goes to root with
    // parentMode, so the row with 0777 there has a parent any account may write.
    if (!setOwnerAndMode(file, keyFile.owner, keyFile.mode) || !setOwnerAndMode(folder, keyFile.folderOwner, keyFile.folderMode)
        || !setOwnerAndMode(base, 0, keyFile.parentMode))
        return QString();
    // For "link" the command is given a symbolic link, link.key, pointing at the real file.
    if (keyFile.kind == QLatin1String("link"))
        return QFile::link(file, folder + QStringLiteral("/link.key")) ? folder + QStringLiteral("/link.key") : QString();
    // For "hard link" a second name, second.key, is made, but the original path is returned, so
    // the file given has two names.
    if (keyFile.kind == QLatin1String("hard link"))
        return ::link(QFile::encodeName(file).constData(), QFile::encodeName(folder + QStringLiteral("/second.key")).constData()) == 0
                   ? file
                   : QString();
    return file;
}

} // namespace

void tst_OrmixClientSetup::keysFollowTheirAbonentAndComeFromRootAlone_data()
{
    // Rows use %1 for the key file's path; a row whose key file has no kind gets an empty string
    // in its place.
    QTest::addColumn<Commands>("commands"); // after Alpha and Beta with a key and a release; %1: the key file
    QTest::addColumn<KeyFile>("keyFile");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said");     // in what the last command printed
    QTest::addColumn<QString>("listed");   // in what `abonents` prints after it
    QTest::addColumn<QString>("records");  // the relay's records after it

    // Default KeyFile with an empty kind: no file is laid out.
    const KeyFile none;
    // The relay's records right after preparation: Beta has a key and a release, both under
    // "beta".
    const QString both = QStringLiteral("keys: beta; releases: beta");
    // A rename moves both the key and the release record to the new name and reports each move.
    QTest::newRow("rename carries the key and the release")
        << Commands { { "abonent", "rename", "Beta", "Bx" } } << none << 0
        << "Ключ абонента Beta перенесен к абоненту Bx\nЗапись о версии программы абонента Beta перенесена к абоненту Bx"
        << "Bx: напрямую, ключ задан" << "keys: bx; releases: bx";
    // A rename that changes only letter case leaves the records under "beta" and reports only the
    // saved directory.
    QTest::newRow("rename of the letters' case keeps them") << Commands { { "abonent", "rename", "Beta", "BETA" } } << none << 0
                                                            << "Справочник абонентов сохранен" << "BETA: напрямую, ключ задан"
                                                            << both;
    // Removing Beta removes its key and release as well, leaving both records empty.
    QTest::newRow("remove takes the key and the release along")
        << Commands { { "abonent", "add", "Gamma" }, { "abonent", "remove", "Beta" } } << none << 0
        << "Ключ абонента Beta удален вместе с абонентом\nЗапись о версии программы абонента Beta удалена вместе с абонентом"
        << "Gamma: напрямую, без ключа" << "keys: ; releases: ";
    // After Beta is removed and added again, the new Beta starts with no key.
    QTest::newRow("a later abonent of a removed one's name starts without its key")
        << Commands { { "abonent", "remove", "Beta" }, { "abonent", "add", "Beta" } } << none << 0
        << "Справочник абонентов сохранен" << "Beta: напрямую, без ключа" << "keys: ; releases: ";
    QTest::newRow("a transit's abonent needs no key of its own")
        << Commands { { "abonent", "add", "Gamma", "Beta" } } << none << 0 << "Справочник абонентов сохранен"
        << "Gamma: через Beta, своего ключа не нужно" << both;
    // setup prints the direct abonents that have no key, here Delta, but not Gamma, which goes
    // through Beta.
    QTest::newRow("setup names the abonents without a key, not a transit's")
        << Commands { { "secrecy", "Открыто", "ДСП" }, { "abonent", "add", "Delta" }, { "abonent", "add", "Gamma", "Beta" },
                      { "setup" } }
        << none << 0 << "по адресу или линии: Delta. На станции" << "Gamma: через Beta, своего ключа не нужно" << both;

    // Whoever else could have read the file knows the key; whoever could have written it chose it.
    const Commands given { { "abonent", "key", "Beta", "%1" } };
    // The text every refused key file is expected to print.
    const QString refused = QStringLiteral("не принят");
    // Shorthand for a KeyFile row; the kind defaults to a plain file.
    const auto file = [](uint owner, int mode, uint folderOwner, int folderMode, int parentMode, const char* kind = "file") {
        return KeyFile { QString::fromLatin1(kind), owner, mode, folderOwner, folderMode, parentMode };
    };
    // Root owns the file, the folder and its parent, and only root may read or write any of them:
    // accepted.
    QTest::newRow("root's own file") << given << file(0, 0600, 0, 0700, 0700) << 0 << "Ключ абонента Beta задан" << "Beta: напрямую, ключ задан"
                                     << both;
    // A sticky folder that everyone may write keeps others from replacing root's file, so a
    // root-owned 0400 file there is accepted.
    QTest::newRow("root's own file in a sticky folder of root's all may write")
        << given << file(0, 0400, 0, 01777, 0700) << 0 << "Ключ абонента Beta задан" << "Beta: напрямую, ключ задан" << both;
    // The same sticky folder, but a file owned by a non-root uid: refused.
    QTest::newRow("another account's file, 0600, in a sticky folder all may write")
        << given << file(65534, 0600, 0, 01777, 0700) << 1 << refused << "Beta: напрямую, ключ задан" << both;
    // Group read on the file (0640) is enough for a refusal.
    QTest::newRow("root's file its group may read") << given << file(0, 0640, 0, 0700, 0700) << 1 << refused
                                                    << "Beta: напрямую, ключ задан" << both;
    // Write for others on the file (0602) is enough for a refusal.
    QTest::newRow("root's file others may write") << given << file(0, 0602, 0, 0700, 0700) << 1 << refused
                                                  << "Beta: напрямую, ключ задан" << both;
    // A symbolic link to an otherwise acceptable file is refused.
    QTest::newRow("a link to root's file") << given << file(0, 0600, 0, 0700, 0700, "link") << 1 << refused
                                           << "Beta: напрямую, ключ задан" << both;
    // A second hard name for the file is refused although the name given is the file's own.
    QTest::newRow("root's file with a second name") << given << file(0, 0600, 0, 0700, 0700, "hard link") << 1 << refused
                                                    << "Beta: напрямую, ключ задан" << both;
    // A folder owned by a non-root uid is refused even at 0700.
    QTest::newRow("in another account's folder") << given << file(0, 0600, 65534, 0700, 0700) << 1 << refused
                                                 << "Beta: напрямую, ключ задан" << both;
    // Group write on the folder (0770) is refused.
    QTest::newRow("in a folder its group may write") << given << file(0, 0600, 0, 0770, 0700) << 1 << refused
                                                     << "Beta: напрямую, ключ задан" << both;
    // The folder is fine, but its parent is 0777 without the sticky bit: refused.
    QTest::newRow("in root's folder inside one all may write, not sticky")
        << given << file(0, 0600, 0, 0700, 0777) << 1 << refused << "Beta: напрямую, ключ задан" << both;
    // --new writes a fresh key and will not replace a file that exists: exit code 4, and Beta
    // keeps the key it had.
    QTest::newRow("--new over a file that is there") << Commands { { "abonent", "key", "Beta", "--new", "%1" } }
                                                     << file(0, 0600, 0, 0700, 0700) << 4 << "Не удалось записать файл ключа"
                                                     << "Beta: напрямую, ключ задан" << both;
}

// What the relay keeps of an abonent follows it, and a key comes only from a file no
// other account could have read or written: rows 2-4 of issue 75's table.
void tst_OrmixClientSetup::keysFollowTheirAbonentAndComeFromRootAlone()
{
    // Each row's commands, key-file layout and expectations are fetched here.
    QFETCH(Commands, commands);
    QFETCH(KeyFile, keyFile);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    QFETCH(QString, listed);
    QFETCH(QString, records);
    // Skipped unless run as root, since the layouts set owners other than the caller.
    if (geteuid() != 0)
        QSKIP("keys are root's to set, and the key files' owners root's to give");
    QTemporaryDir base;
    QVERIFY(base.isValid());
    // Both records are removed first, so relayRecords sees only what this test makes.
    QFile::remove(CAbonentKeys::filePath());
    QFile::remove(CAbonentReleases::filePath());
    // Alpha, Beta and a new key for Beta written to made.key; run without a listener like any
    // preparation.
    const Run prepared = runAll({ { "setup", "--name", "Alpha" },
                                  { "abonent", "add", "Beta" },
                                  { "abonent", "key", "Beta", "--new", base.filePath("made.key") } });
    QVERIFY2(prepared.exitCode == 0, qPrintable(prepared.err));
    // Gives Beta a release record, so the records start as "keys: beta; releases: beta".
    QCOMPARE(CAbonentReleases::setVerified("beta", CAbonentReleases::CheckingRelease), QString());
    QByteArray madeKey;
    {
        QFile made(base.filePath("made.key"));
        QVERIFY(made.open(QIODevice::ReadOnly));
        madeKey = made.readAll();
    }
    QString keyPath;
    // Rows with no kind lay out no file and leave the path empty.
    if (!keyFile.kind.isEmpty()) {
        keyPath = layOutKeyFile(base.path(), keyFile, madeKey);
        QVERIFY(!keyPath.isEmpty());
    }

    Run last;
    for (const QStringList& command : commands) {
        // Each command is copied with %1 replaced; commands other than the last must succeed. The
        // last element is found by address, so a row repeating a command word for word is still
        // handled right.
        last = run(QStringList(command).replaceInStrings("%1", keyPath));
        if (&command != &commands.last())
            QVERIFY2(last.exitCode == 0, qPrintable(last.err));
    }
    // Only the last command is held to the row's exit code and text, searched in stdout and stderr
    // together.
    QVERIFY2(last.exitCode == exitCode, qPrintable(last.out + last.err));
    QVERIFY2((last.out + last.err).contains(said), qPrintable(last.out + last.err));
    // A refusal prints exactly one line on stderr.
    if (exitCode != 0)
        QCOMPARE((last.err).count('\n'), 1);
    // The listing and the relay's records after the last command; in the refused rows both still
    // show Beta's earlier key.
    const Run listing = run({ "abonents" });
    QVERIFY2(listing.out.contains(listed), qPrintable(listing.out));
    QCOMPARE(relayRecords(), records);
}

// Root's key commands run at the same moment each read, change and write the whole key
// record: none may write over another's change.
void tst_OrmixClientSetup::keysSetAtOnceAreAllKept()
{
    // Skipped unless run as root.
    if (geteuid() != 0)
        QSKIP("keys are root's to set");
    // The key record is removed first, so exactly the keys made here are counted at the end.
    QFile::remove(CAbonentKeys::filePath());
    // Twelve abonents, B0 to B11, each to get its own key at the same time.
    const int count = 12;
    Commands setup { { "setup", "--name", "Alpha" } };
    for (int i = 0; i < count; ++i)
        setup.append({ "abonent", "add", QStringLiteral("B%1").arg(i) });
    // The abonents are added one after another, before any key command starts.
    const Run prepared = runAll(setup);
    QVERIFY2(prepared.exitCode == 0, qPrintable(prepared.err));
    QTemporaryDir files;
    QVERIFY(files.isValid());
    // QProcess can be neither copied nor moved, so each is held by a unique_ptr and keeps its
    // address as the vector grows.
    std::vector<std::unique_ptr<QProcess>> commands;
    // All twelve are started before any is awaited, so their reads and writes of the key record
    // overlap.
    for (int i = 0; i < count; ++i) {
        commands.push_back(std::make_unique<QProcess>());
        m_client->start(*commands.back(), { "abonent", "key", QStringLiteral("B%1").arg(i), "--new",
                                            files.filePath(QStringLiteral("%1.key").arg(i)) });
    }
    // Each must finish within Timeout and end with 0; the stderr of one that did not is shown.
    for (const auto& command : commands) {
        QVERIFY(command->waitForFinished(Timeout));
        QVERIFY2(command->exitCode() == 0, command->readAllStandardError().constData());
    }
    QHash<QString, QByteArray> keys;
    QString error;
    QVERIFY2(CAbonentKeys::read(&keys, &error), qPrintable(error));
    // Twelve keys prove no command wrote over another's change; a lost update would leave fewer.
    QCOMPARE(keys.size(), count);
}

void tst_OrmixClientSetup::settingsCommands_data()
{
    // file is the stored record as the helper chosen by the command renders it, and notice the
    // single event expected; both are empty for refusals.
    QTest::addColumn<Commands>("setup");
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("notice");

    // The notice every IP, modem and line channel change is expected to send.
    const QString changed = QStringLiteral("channelSettingsChanged");
    QTest::newRow("ip port") << Commands() << QStringList { "channel", "ip", "port", "18777" } << QString()
                             << "port 18777 max 10 block 256 online 1" << changed;
    // Port 18001 in the result is what the IP channel holds when only the limits are changed.
    QTest::newRow("ip limits") << Commands()
                               << QStringList { "channel", "ip", "max-channels", "3", "block-size", "64", "check-online", "off" }
                               << QString() << "port 18001 max 3 block 64 online 0" << changed;
    // Every refused row leaves file and notice empty; the test checks the settings folder is
    // unchanged instead.
    QTest::newRow("ip port below 1025") << Commands() << QStringList { "channel", "ip", "port", "80" }
                                        << "TCP порт должен быть от 1025" << QString() << QString();
    QTest::newRow("ip too many channels") << Commands() << QStringList { "channel", "ip", "max-channels", "500" }
                                          << "Число соединений должно быть от 1 до 128" << QString() << QString();
    QTest::newRow("ip unknown key") << Commands() << QStringList { "channel", "ip", "speed", "5" }
                                    << "Неизвестный параметр 'speed'" << QString() << QString();
    QTest::newRow("ip value not a number") << Commands() << QStringList { "channel", "ip", "port", "many" }
                                           << "Неверное значение 'many' параметра port" << QString() << QString();

    // The serial channels' ports, as the port dialog edits them.
    const QStringList modemPort { "channel", "modem", "port", "/dev/ttyS0" };
    // The same port name serves the line rows and the port-sharing rows.
    const QStringList linePort { "channel", "line", "port", "/dev/ttyS4" };
    // A new port takes the dialog's values: active, 115200, flow 1, 8 data bits, parity 0, stop
    // bits 1, no init string, in a channel of block 1024.
    QTest::newRow("modem port as the dialog offers it") << Commands() << modemPort << QString()
                                                        << "block 1024; /dev/ttyS0 1 115200 1 8 0 1 ''" << changed;
    QTest::newRow("modem port with its line settings")
        << Commands()
        << modemPort + QStringList { "speed", "9600", "flow", "software", "data-bits", "7", "parity", "even",
                                     "stop-bits", "1.5", "init", "AT&F\\r" }
        << QString() << "block 1024; /dev/ttyS0 1 9600 2 7 2 3 'AT&F\\r'" << changed;
    // Changing one field of a port keeps the speed an earlier command set.
    QTest::newRow("modem port changed keeps the rest")
        << Commands { modemPort + QStringList { "speed", "9600" } } << modemPort + QStringList { "active", "off" }
        << QString() << "block 1024; /dev/ttyS0 0 9600 1 8 0 1 ''" << changed;
    // Removing /dev/ttyS0 leaves /dev/ttyS1 with all its values.
    QTest::newRow("modem port removed, the other kept")
        << Commands { modemPort, { "channel", "modem", "port", "/dev/ttyS1" } } << modemPort + QStringList { "remove" }
        << QString() << "block 1024; /dev/ttyS1 1 115200 1 8 0 1 ''" << changed;
    QTest::newRow("modem block size") << Commands { modemPort } << QStringList { "channel", "modem", "block-size", "2048" }
                                      << QString() << "block 2048; /dev/ttyS0 1 115200 1 8 0 1 ''" << changed;
    // A line channel with no ports prints only its keep flag and block size.
    QTest::newRow("line block size and keeping the line")
        << Commands() << QStringList { "channel", "line", "block-size", "512", "keep-connection", "off" } << QString()
        << "keep 0; block 512" << changed;
    QTest::newRow("line port") << Commands() << linePort << QString()
                               << "keep 1; block 1024; /dev/ttyS4 1 115200 1 8 0 1 ''" << changed;
    // An inactive modem port may name the port that is active on the line.
    QTest::newRow("inactive port shared with the line")
        << Commands { linePort } << QStringList { "channel", "modem", "port", "/dev/ttyS4", "active", "off" } << QString()
        << "block 1024; /dev/ttyS4 0 115200 1 8 0 1 ''" << changed;
    // The same port active on both channels is refused, whichever channel is changed second.
    QTest::newRow("modem port active on the line")
        << Commands { linePort } << QStringList { "channel", "modem", "port", "/dev/ttyS4" }
        << "Данный COM порт уже используется в другом канале" << QString() << QString();
    QTest::newRow("line port made active while the modem has it")
        << Commands { { "channel", "modem", "port", "/dev/ttyS4" }, linePort + QStringList { "active", "off" } }
        << linePort + QStringList { "active", "on" } << "Данный COM порт уже используется в другом канале" << QString()
        << QString();
    QTest::newRow("port without a name") << Commands() << QStringList { "channel", "modem", "port", "" }
                                         << "Укажите COM порт" << QString() << QString();
    // Speed and data bits accept only the values the dialog offers.
    QTest::newRow("speed the dialog does not offer") << Commands() << modemPort + QStringList { "speed", "1000" }
                                                     << "Неверное значение '1000' параметра speed" << QString() << QString();
    QTest::newRow("nine data bits") << Commands() << modemPort + QStringList { "data-bits", "9" }
                                    << "Неверное значение '9' параметра data-bits" << QString() << QString();
    QTest::newRow("removing a port not there") << Commands { modemPort }
                                               << QStringList { "channel", "modem", "port", "/dev/ttyS9", "remove" }
                                               << "COM порт '/dev/ttyS9' не настроен в канале" << QString() << QString();
    QTest::newRow("modem block size below 32") << Commands() << QStringList { "channel", "modem", "block-size", "16" }
                                               << "Размер блока должен быть от 32 до 4096 байт" << QString() << QString();
    QTest::newRow("line block size above 4096") << Commands() << QStringList { "channel", "line", "block-size", "8192" }
                                                << "Размер блока должен быть от 32 до 4096 байт" << QString() << QString();
    // keep-connection exists only for the line channel; the modem does not know the key.
    QTest::newRow("keep-connection on the modem") << Commands()
                                                  << QStringList { "channel", "modem", "keep-connection", "off" }
                                                  << "Неизвестный параметр 'keep-connection'" << QString() << QString();

    // Only the types named change; ip stays 1.
    QTest::newRow("channel types") << Commands() << QStringList { "channel-types", "modem", "off", "line", "off" }
                                   << QString() << "ip 1 modem 0 line 0" << "channelEnableSettingsChanged";
    // An unknown type is refused with the usage text the row looks for.
    QTest::newRow("channel type unknown") << Commands() << QStringList { "channel-types", "radio", "on" }
                                          << "ip|modem|line on|off" << QString() << QString();
    QTest::newRow("secrecy levels") << Commands() << QStringList { "secrecy", "Открыто", "ДСП" } << QString()
                                    << "Открыто|ДСП" << "secrecyFileChanged";
    // Five levels are refused; the limit is four.
    QTest::newRow("five secrecy levels") << Commands() << QStringList { "secrecy", "a", "b", "c", "d", "e" }
                                         << "не больше 4" << QString() << QString();
    // Status numbers are given as one comma-separated argument; 3,7 prints as "1 3,7".
    QTest::newRow("auto deletion on") << Commands() << QStringList { "auto-deletion", "on", "3,7" } << QString()
                                      << "1 3,7" << "autoDeleteSettingsChanged";
    // Turning deletion off leaves no statuses, hence "0 " with its trailing space.
    QTest::newRow("auto deletion off") << Commands() << QStringList { "auto-deletion", "off" } << QString() << "0 "
                                       << "autoDeleteSettingsChanged";
    QTest::newRow("auto deletion bad status") << Commands() << QStringList { "auto-deletion", "on", "3,42" }
                                              << "номера статусов" << QString() << QString();
}

void tst_OrmixClientSetup::settingsCommands()
{
    // Each row's data is fetched by the names declared in settingsCommands_data.
    QFETCH(Commands, setup);
    QFETCH(QStringList, command);
    QFETCH(QString, error);
    QFETCH(QString, file);
    QFETCH(QString, notice);

    const Run prepared = runAll(setup);
    QVERIFY2(prepared.exitCode == 0, qPrintable(prepared.err));
    // The whole settings folder is compared, not just one file, because channel commands touch
    // several records.
    const QMap<QString, QByteArray> filesBefore = settingsFiles();
    const Run edited = run(command);
    if (!error.isEmpty()) {
        // A refusal ends with 1, sends no notice and changes no file in the folder.
        QCOMPARE(edited.exitCode, 1);
        QVERIFY2(edited.err.contains(error), qPrintable(edited.err));
        QTest::qWait(100);
        QCOMPARE(m_client->events(), QStringList());
        QCOMPARE(settingsFiles(), filesBefore);
        return;
    }
    QVERIFY2(edited.exitCode == 0, qPrintable(edited.err));
    // The first word picks the kind of setting; for "channel" the second word picks the channel.
    const QString& what = command.first();
    const QString channel = what == QLatin1String("channel") ? command.at(1) : QString();
    // Anything that is not a channel, channel-types or secrecy is read as auto deletion, so
    // another command kind needs its own branch here. "channel line block-size 512" goes to
    // lineChannelText.
    const QString stored = channel == QLatin1String("ip")            ? ipChannelText()
                           : channel == QLatin1String("modem")       ? modemChannelText()
                           : channel == QLatin1String("line")        ? lineChannelText()
                           : what == QLatin1String("channel-types") ? channelTypesText()
                           : what == QLatin1String("secrecy")       ? secrecyText()
                                                                     : autoDeletionText();
    QCOMPARE(stored, file);
    // Exactly one notice is expected, the one named by the row.
    QTRY_COMPARE(m_client->events(), QStringList { notice });
    // Shown without arguments, unchanged and without a notice.
    m_client->events().clear();
    // The notices heard so far are cleared and the folder snapshotted again, so the show step
    // starts from none.
    const QMap<QString, QByteArray> filesAfter = settingsFiles();
    // The command cut to its first two words for channels and to its first word otherwise, for
    // example "channel modem"; with no options it prints the settings.
    const Run shown = run(command.mid(0, what == QLatin1String("channel") ? 2 : 1));
    QCOMPARE(shown.exitCode, 0);
    // The fixed wait gives a stray notice time to arrive before none is asserted.
    QTest::qWait(100);
    QCOMPARE(m_client->events(), QStringList());
    QCOMPARE(settingsFiles(), filesAfter);
}

// The address a peer must be given, as the panel's button lists it: no loopback.
void tst_OrmixClientSetup::ipChannelListsOwnAddresses()
{
    // The IP channel is shown with no options, which prints the workstation's addresses.
    const Run shown = run({ "channel", "ip" });
    QCOMPARE(shown.exitCode, 0);
    // Only IPv4 addresses are checked; others are skipped.
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        if (address.protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        const QRegularExpression listed(QStringLiteral("\n  [^\n]+: ([^\n]+, )?%1(,|\n)")
                                            .arg(QRegularExpression::escape(address.toString())));
        // Every non-loopback IPv4 address must be listed and every loopback one must not.
        QVERIFY2(shown.out.contains(listed) != address.isLoopback(), qPrintable(shown.out));
    }
}

void tst_OrmixClientSetup::setupNamesTheWorkstationAndItsIpcPort()
{
    // A port nothing is expected to listen on, so the later commands cannot reach a daemon there.
    const quint16 port = freePort();
    // The daemon that runs is told on the port it listens on; it takes the new one at its next start.
    const Run first = run({ "setup", "--name", "Alpha", "--ipc-port", QString::number(port) });
    QVERIFY2(first.exitCode == 0, qPrintable(first.err));
    // The notice arrives on the old port, where the server still listens.
    QTRY_COMPARE(m_client->events(), QStringList { "newAbonentsFile" });
    // The new port is kept in the tree's settings under Ports/transportIpc.
    QCOMPARE(m_tree->readSetting(QStringLiteral("Ports/transportIpc")).toInt(), int(port));
    // setup also writes the default single secrecy level.
    QCOMPARE(secrecyText(), QStringLiteral("Несекретно"));
    QCOMPARE(run({ "abonent", "add", "Beta" }).exitCode, 2); // nothing listens on the new port
    // A new own name keeps the abonents.
    QCOMPARE(run({ "setup", "--name", "Альфа" }).exitCode, 2);
    // The abonent added earlier is still there after the own name changes.
    QCOMPARE(directoryLines(), (QStringList { "own Альфа", "Beta direct" }));
    // The new own name may not match an abonent, in any letter case: exit code 1.
    const Run taken = run({ "setup", "--name", "beta" });
    QCOMPARE(taken.exitCode, 1);
    QVERIFY2(taken.err.contains("Имя 'beta' уже носит абонент справочника"), qPrintable(taken.err));
    // A port outside the allowed range is refused and the stored port stays the free one chosen
    // above.
    const Run badPort = run({ "setup", "--ipc-port", "80" });
    QCOMPARE(badPort.exitCode, 1);
    QCOMPARE(m_tree->readSetting(QStringLiteral("Ports/transportIpc")).toInt(), int(port));
}

// setup keeps the exit codes of every settings command: a file written while no daemon
// runs ends with 2, and a daemon that runs hears of it.
void tst_OrmixClientSetup::setupTellsTheDaemonWhatItWrote_data()
{
    // before runs without a listener and may hold the markers secrecy-removed and key-removed,
    // which are not program commands; daemon says whether the server runs during setup.
    QTest::addColumn<Commands>("before");
    QTest::addColumn<bool>("daemon");
    QTest::addColumn<QStringList>("setup");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("notices");
    // A tree already set up with Alpha; running bare setup on it writes nothing and sends no
    // notice.
    const Commands done { { "setup", "--name", "Alpha" } };
    // With nobody listening, the files are still written and the exit code is 2.
    QTest::newRow("fresh tree, no daemon") << Commands() << false << QStringList { "setup" } << 2 << QStringList();
    QTest::newRow("fresh tree, daemon runs") << Commands() << true << QStringList { "setup" } << 0
                                             << QStringList { "newAbonentsFile" };
    QTest::newRow("nothing to write, daemon runs") << done << true << QStringList { "setup" } << 0 << QStringList();
    QTest::newRow("new own name, daemon runs") << done << true << QStringList { "setup", "--name", "Beta" } << 0
                                               << QStringList { "newAbonentsFile" };
    QTest::newRow("new own name, no daemon") << done << false << QStringList { "setup", "--name", "Beta" } << 2
                                             << QStringList();
    // The secrecy file is deleted after preparation; setup writes it again and sends its notice.
    QTest::newRow("levels lost, daemon runs") << (done + Commands { { "secrecy-removed" } }) << true
                                              << QStringList { "setup" } << 0 << QStringList { "secrecyFileChanged" };
    // The key setup makes is one no daemon knows: the one on the port is another tree's.
    QTest::newRow("fresh tree without its key, another tree's daemon on the port")
        << Commands { { "key-removed" } } << true << QStringList { "setup" } << 2 << QStringList();
}

void tst_OrmixClientSetup::setupTellsTheDaemonWhatItWrote()
{
    // Each row's data is fetched by the names declared in the _data function.
    QFETCH(Commands, before);
    QFETCH(bool, daemon);
    QFETCH(QStringList, setup);
    QFETCH(int, exitCode);
    QFETCH(QStringList, notices);
    // The markers are taken out before runAll, so only real commands run; each removeAll count
    // says whether its marker was there.
    const bool levelsLost = before.removeAll({ "secrecy-removed" }) > 0;
    const bool keyLost = before.removeAll({ "key-removed" }) > 0;
    const Run prepared = runAll(before);
    QVERIFY2(prepared.exitCode == 0, qPrintable(prepared.err));
    // The secrecy file goes after preparation, which could otherwise have written it again.
    if (levelsLost)
        QVERIFY(QFile::remove(Global::secrecyFilePath()));
    // The tree's key is put aside, and back after setup, for the tests that follow.
    const QString keptKey = CIpcKey::filePath() + QStringLiteral(".kept");
    if (keyLost)
        QVERIFY(QFile::rename(CIpcKey::filePath(), keptKey));
    // For rows without a daemon the server is stopped now, after runAll started it again.
    if (!daemon)
        m_client->stopServer();

    const Run done = run(setup);
    // The original key is put back before any assertion, so a failing comparison cannot leave the
    // tree with setup's new key for the tests that follow.
    if (keyLost)
        QVERIFY(QFile::remove(CIpcKey::filePath()) && QFile::rename(keptKey, CIpcKey::filePath()));
    QCOMPARE(done.exitCode, exitCode);
    // Whatever the exit code, the directory and the secrecy file exist after setup.
    QVERIFY(QFileInfo::exists(Global::abonentsFilePath()) && QFileInfo::exists(Global::secrecyFilePath()));
    if (!daemon)
        return;
    // After the expected notices arrive, a further 100 ms and a second comparison catch late or
    // repeated ones.
    QTRY_COMPARE(m_client->events(), notices);
    QTest::qWait(100);
    QCOMPARE(m_client->events(), notices);
}

void tst_OrmixClientSetup::setupLaysTheSettingsOut_data()
{
    // true plants an older, loosely moded tree before setup; false runs setup on a fresh tree.
    QTest::addColumn<bool>("olderTree");
    QTest::newRow("fresh tree") << false;
    QTest::newRow("older tree that every user could write") << true;
}

// What setup writes, and what an older tree holds, ends as the layout has it: the
// settings folder 2750, each of its files 0640 in the folder's group and owned by root,
// whatever mode or owner a file was found with; a link there is left as it is. The key
// any account could write is set aside and made anew, which no daemon knows yet (2).
void tst_OrmixClientSetup::setupLaysTheSettingsOut()
{
    // Each row's data is fetched here.
    QFETCH(bool, olderTree);
    // The settings folder, also as an encoded path for stat and chmod.
    const QDir folder = Global::settingsDir();
    const QByteArray folderName = QFile::encodeName(folder.absolutePath());
    // A symbolic link inside the settings folder pointing at a file outside it, victim.conf, whose
    // mode must survive setup.
    const QString link = folder.filePath(QStringLiteral("link.conf"));
    const QString victim = m_tree->path(QStringLiteral("victim.conf"));
    // The tree's key, put back afterwards for the tests that follow.
    const QString keptKey = m_tree->path(QStringLiteral("kept.key"));
    // What the release before kept in level 0's tree and this one never reads.
    const QString oldReleases = m_tree->path(QStringLiteral("data/0/abonents.releases"));
    // The older tree: the key copied aside, the folder opened to all, a stray file, the link with
    // its 0604 target, an old releases file in data/0, and every plain file handed to a non-root
    // uid with all mode bits set.
    if (olderTree) {
        QVERIFY(QFile::copy(CIpcKey::filePath(), keptKey));
        QVERIFY(::chmod(folderName.constData(), 0777) == 0);
        QFile planted(folder.filePath(QStringLiteral("notes.conf")));
        QVERIFY(planted.open(QIODevice::WriteOnly) && planted.write("planted") == 7);
        planted.close();
        QFile target(victim);
        QVERIFY(target.open(QIODevice::WriteOnly));
        target.close();
        QVERIFY(::chmod(QFile::encodeName(victim).constData(), 0604) == 0 && QFile::link(victim, link));
        QFile releases(oldReleases);
        QVERIFY(releases.open(QIODevice::WriteOnly) && releases.write("Beta 1") == 6);
        releases.close();
        // NoSymLinks keeps the link out of the loop; chown and chmod follow links, so the victim
        // keeps its 0604 and its owner.
        for (const QString& name : folder.entryList(QDir::Files | QDir::NoSymLinks)) {
            const QByteArray path = QFile::encodeName(folder.filePath(name));
            QVERIFY(::chown(path.constData(), 65534, 65534) == 0 && ::chmod(path.constData(), 07777) == 0);
        }
    }

    const Run done = run({ "setup", "--name", "Alpha" });
    // The older tree ends with 2 because its key is refused and made anew, which no listening
    // daemon knows.
    QVERIFY2(done.exitCode == (olderTree ? 2 : 0), qPrintable(done.err));
    struct stat info {};
    QCOMPARE(::stat(folderName.constData(), &info), 0);
    // The folder ends setgid with 02750, whatever mode it was found with.
    QCOMPARE(info.st_mode & 07777, mode_t(02750));
    // The folder's group, which every file in it must share.
    const gid_t group = info.st_gid;
    const QStringList files = folder.entryList(QDir::Files | QDir::NoSymLinks);
    QVERIFY(files.contains(QStringLiteral("abonents.conf")) && files.contains(QStringLiteral("secrecy.conf")));
    for (const QString& name : files) {
        // Files set aside with the .untrusted suffix are not held to the layout.
        if (name.endsWith(QLatin1String(".untrusted")))
            continue;
        QCOMPARE(::stat(QFile::encodeName(folder.filePath(name)).constData(), &info), 0);
        // Every other plain file, the planted notes.conf included, must end 0640, owned by root
        // and in the folder's group.
        QVERIFY2((info.st_mode & 07777) == 0640 && info.st_uid == 0 && info.st_gid == group, qPrintable(name));
    }
    // The old releases file is removed in both cases, but the output reports it only for the older
    // tree, where it existed.
    QVERIFY(!QFileInfo::exists(oldReleases));
    QCOMPARE(done.out.contains(QStringLiteral("Приведено к раскладке: %1: удален").arg(oldReleases)), olderTree);
    if (olderTree) {
        // The link is still a link and its target's mode is unchanged, so setup did not follow it.
        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(::stat(QFile::encodeName(victim).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0604));
        // The planted files are removed for the tests that follow.
        QVERIFY(QFile::remove(link) && QFile::remove(folder.filePath(QStringLiteral("notes.conf"))));
        // stderr names the IPC key as refused because others could have written it.
        QVERIFY2(done.err.contains(QStringLiteral("%1: не принят (его могли записать: ").arg(CIpcKey::filePath())),
                 qPrintable(done.err));
        // The set-aside key and the newly made one are removed and the copy kept before setup is
        // put back.
        QVERIFY(QFile::remove(CIpcKey::filePath() + QStringLiteral(".untrusted")) && QFile::remove(CIpcKey::filePath()));
        QVERIFY(QFile::rename(keptKey, CIpcKey::filePath()));
    }
}

void tst_OrmixClientSetup::setupNamesTheGroupsTheRelaysAccountLacks_data()
{
    // An empty owner means run/ormixRelay is not made.
    QTest::addColumn<QString>("owner"); // of run/ormixRelay; empty: no such folder
    // Accounts made for the row, each with its own group and a member of h6settings but not of
    // h6level0.
    QTest::addColumn<QStringList>("accounts");
    QTest::addColumn<QString>("named");
    // The account expected in the message; in every row it is the folder's owner when there is
    // one.
    QTest::newRow("folder of install's account") << "ormixrelay" << QStringList { "ormixrelay" } << "ormixrelay";
    QTest::newRow("folder of another name") << "h6courier" << QStringList { "h6courier" } << "h6courier";
    QTest::newRow("folder of another name beside install's account")
        << "h6courier" << QStringList { "h6courier", "ormixrelay" } << "h6courier";
    // With no folder in run/, the account from the install is the one named.
    QTest::newRow("no folder: install's account") << "" << QStringList { "ormixrelay" } << "ormixrelay";
}

// The relay runs under the account its folder of run/ belongs to, whatever it is
// called (the README's setpriv line, a unit's User= changed): that account is told the
// group of the level it lacks, with the line that mends it.
void tst_OrmixClientSetup::setupNamesTheGroupsTheRelaysAccountLacks()
{
    // Each row's data is fetched here.
    QFETCH(QString, owner);
    QFETCH(QStringList, accounts);
    QFETCH(QString, named);
    // Skipped unless run as root, since it adds groups and accounts.
    if (geteuid() != 0)
        QSKIP("needs root to make accounts and give a folder of run/");
    QTemporaryDir scratch;
    // The script below runs through etc.command, and the accounts and groups it makes are first
    // passed to forget.
    CPrivateEtc etc(scratch.path());
    QVERIFY(etc.isValid());
    QVERIFY(etc.forget(accounts + QStringList { "h6settings", "h6level0" }));
    CTestInstallation tree;
    m_tree->activate();
    // set -e ends the script at the first failing step, before setup. Settings and data/0 are
    // given their groups, so every account made below lacks only the level's group, h6level0.
    QString script = QStringLiteral("set -e; groupadd h6settings; groupadd h6level0; mkdir -p data/0; "
                                    "chgrp h6settings settings; chgrp h6level0 data/0; ");
    for (const QString& account : accounts)
        script += QStringLiteral("useradd --system --user-group --no-create-home %1; usermod -a -G h6settings %1; ")
                      .arg(account);
    // The folder is made with the row's owner and 0700, as the relay's own folder.
    if (!owner.isEmpty())
        script += QStringLiteral("install -d -o %1 -m 0700 run/ormixRelay; ").arg(owner);
    // setup runs on the tree in the working directory through --root.
    script += QStringLiteral("%1 --root . setup --name Alpha").arg(CClientTestFixture::programPath());
    QProcess process;
    process.setWorkingDirectory(tree.root());
    const QStringList command = etc.command({ "sh", "-c", script });
    process.start(command.first(), command.mid(1));
    QVERIFY(process.waitForFinished(Timeout));
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    const QString said = out + QString::fromUtf8(process.readAllStandardError());
    // 0 and 2 are both accepted; whether a daemon heard is not what this test checks.
    QVERIFY2(process.exitCode() == 0 || process.exitCode() == 2, qPrintable(said));
    // The line names the account, the group it lacks and the usermod line that adds it, ending
    // with a newline.
    QVERIFY2(out.contains(QStringLiteral("Учетной записи транспорта %1 не хватает групп h6level0: usermod -a -G h6level0 %1\n")
                              .arg(named)),
             qPrintable(said));
    // Exactly one account is named: with h6courier owning the folder, ormixrelay beside it is not
    // mentioned although it lacks the group as well.
    QCOMPARE(out.count(QStringLiteral("Учетной записи транспорта")), 1);
}

// The receivers that have not had the whole message yet may hold part of it: the
// deletion task in "toTransport" names them, and the daemon hears of both.
void tst_OrmixClientSetup::deletingAnOutputMessageTellsItsReceivers()
{
    // A small attachment inside the tree for the message sent below.
    QFile attachment(m_tree->path("report.txt"));
    QVERIFY(attachment.open(QIODevice::WriteOnly));
    attachment.write("report\n");
    attachment.close();
    // Sent to two receivers without a listener, so send's own notices are not among the events
    // checked later.
    const Run sent = runAll({ { "setup", "--name", "Alpha" }, { "abonent", "add", "Beta" }, { "abonent", "add", "Gamma" },
                              { "send", "--to", "Beta,Gamma", attachment.fileName() } });
    QCOMPARE(sent.exitCode, 0);
    // The id is taken as the second word of send's output and the message folder as the fifth, cut
    // at the line's end.
    const QString id = sent.out.section(QLatin1Char(' '), 1, 1);
    const QString folder = sent.out.section(QLatin1Char(' '), 4, 4).section(QLatin1Char('\n'), 0, 0);
    QVERIFY(QDir(folder).exists());
    // Beta has it whole already.
    CTransmitInfo transmit;
    // Beta is marked as having the whole message, under the name Global::filteredName gives, and
    // the record is saved back.
    QCOMPARE(transmit.load(QDir(folder)), QString());
    transmit.info(Global::filteredName("Beta"))->state = CTransmitInfo::Info::Transmitted;
    QCOMPARE(transmit.save(QDir(folder)), QString());

    // Deleting removes the message folder and writes one task for the transport.
    const Run deleted = run({ "delete", id });
    QVERIFY2(deleted.exitCode == 0, qPrintable(deleted.err));
    QVERIFY(!QDir(folder).exists());
    // Exactly one task file in level 0's toTransport folder.
    const QStringList tasks = Global::tasksToTransportDir(0).entryList({ "*.task" }, QDir::Files);
    QCOMPARE(tasks.size(), 1);
    const QString taskPath = Global::tasksToTransportDir(0).absoluteFilePath(tasks.first());
    QString error;
    const std::unique_ptr<CTask> task = CTask::load(taskPath, &error);
    QVERIFY2(task, qPrintable(error));
    // The type is compared first; the static_cast below relies on it.
    QCOMPARE(task->type(), int(CTask::OutputMessageDeleted));
    const auto& deletion = static_cast<const CTaskOutputMessageDeleted&>(*task);
    QCOMPARE(deletion.messageId, id);
    // Only Gamma is named, since Beta already has the whole message.
    QCOMPARE(deletion.receivers, QStringList { "Gamma" });
    // Two notices, in this order: the deletion with 2 and the id, then the new task with its path.
    QTRY_COMPARE(m_client->events(), (QStringList { QStringLiteral("messageDeleted(2,%1)").arg(id),
                                                    QStringLiteral("newTask(%1)").arg(taskPath) }));
    // The task is removed so later tests find the folder empty.
    QFile::remove(taskPath);
}

void tst_OrmixClientSetup::inputMessagesAreListedShownAndDeleted()
{
    // A Cyrillic file name, which show must print as it is.
    QFile attachment(m_tree->path("отчет.txt"));
    QVERIFY(attachment.open(QIODevice::WriteOnly));
    attachment.write("report\n");
    attachment.close();
    // Sent with a title so the listing can be checked for it.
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
    // The listing names the id and the title.
    QVERIFY2(listed.out.contains(id) && listed.out.contains("тема 'Сводка'"), qPrintable(listed.out));
    const Run shown = run({ "input", "show", id });
    QCOMPARE(shown.exitCode, 0);
    // show prints the attachment's full path under the message's files folder.
    QVERIFY2(shown.out.contains(QDir(input).absoluteFilePath("files/отчет.txt")), qPrintable(shown.out));
    // An unknown id ends with exit code 4.
    QCOMPARE(run({ "input", "show", "nothing" }).exitCode, 4);

    const Run deleted = run({ "input", "delete", id });
    QVERIFY2(deleted.exitCode == 0, qPrintable(deleted.err));
    QVERIFY(!QDir(input).exists());
    // An input deletion sends messageDeleted with 1 before the id, where the output deletion above
    // sent 2.
    QTRY_COMPARE(m_client->events(), QStringList { QStringLiteral("messageDeleted(1,%1)").arg(id) });
    // The folder was the only input message, so the listing now says there are none.
    QVERIFY(run({ "input" }).out.contains("Входящих сообщений нет"));
}

// Tasks left for the operator do not pile up: a watcher shows each and removes it, also
// those that were waiting before it connected; `tasks` only lists them.
void tst_OrmixClientSetup::watchShowsTasksAndRemovesThem()
{
    // Level 0's toInterface folder, where tasks for the operator wait.
    QVERIFY(Global::makePath(Global::tasksToInterfaceDir(0)));
    // Saves a warning task under the given name; the path comes back, or an empty string when save
    // reports an error.
    const auto saveWarning = [](const QString& name, const QString& text) {
        CTaskWarning warning;
        warning.title = QStringLiteral("Канал");
        warning.text = text;
        const QString path = Global::tasksToInterfaceDir(0).absoluteFilePath(name);
        return warning.save(path, true).isEmpty() ? path : QString();
    };
    // A status is in the message's record as well, whose update tells it.
    const auto saveStatus = [](const QString& name) {
        // A delivered status from Beta for message m1, saved like the warnings.
        CTaskMessageStatus status;
        status.messageId = QStringLiteral("m1");
        status.receiver = QStringLiteral("Beta");
        status.dateTime = QDateTime::currentDateTimeUtc();
        status.status = CMessageStatusModel::Delivered;
        const QString path = Global::tasksToInterfaceDir(0).absoluteFilePath(name);
        return status.save(path, true).isEmpty() ? path : QString();
    };
    // Two tasks waiting before any watcher: a warning and a status.
    const QString waiting = saveWarning("00000001.task", "Линия занята");
    QVERIFY(!waiting.isEmpty());
    const QString waitingStatus = saveStatus("00000003.task");
    QVERIFY(!waitingStatus.isEmpty());
    // tasks lists the warning but leaves its file in place.
    const Run listed = run({ "tasks" });
    QCOMPARE(listed.exitCode, 0);
    QVERIFY2(listed.out.contains("Предупреждение: Канал. Линия занята"), qPrintable(listed.out));
    QVERIFY(QFile::exists(waiting));

    QProcess watcher;
    // The watcher runs as a separate process while the test goes on.
    m_client->start(watcher, { "watch" });
    QVERIFY(watcher.waitForStarted(Timeout));
    // Tasks that waited before the watcher connected are removed without any notice about them.
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(waiting) && !QFile::exists(waitingStatus), Timeout);
    const QString announced = saveWarning("00000002.task", "Модем не отвечает");
    // The in-process proxy announces a task as the daemon would, and the watcher must remove it.
    emit _CTransportIpcProxy::instance()->newTask(announced);
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(announced), Timeout);
    const QString announcedStatus = saveStatus("00000004.task");
    emit _CTransportIpcProxy::instance()->newTask(announcedStatus);
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(announcedStatus), Timeout);
    // The stopping signal is what ends the watcher.
    emit _CTransportIpcProxy::instance()->stopping();
    QVERIFY(watcher.waitForFinished(Timeout));
    const QString out = QString::fromUtf8(watcher.readAllStandardOutput());
    QVERIFY2(out.contains("Линия занята") && out.contains("Модем не отвечает"), qPrintable(out));
    // Statuses are only counted, with one counted as arriving unwatched, and no status of m1 is
    // printed on its own.
    QVERIFY2(out.contains("Статусов сообщений, пришедших без наблюдения: 1 ") && !out.contains("Статус сообщения m1"),
             qPrintable(out));
    // After the watcher all waiting tasks are gone, so the listing says there are none.
    QVERIFY(run({ "tasks" }).out.contains("Задач от транспорта нет"));
}

// A main without a GUI application, running this class's slots as tests.
QTEST_GUILESS_MAIN(tst_OrmixClientSetup)
#include "tst_ormixclientsetup.moc"
