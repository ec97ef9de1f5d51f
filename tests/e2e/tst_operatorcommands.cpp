// What an operator meets with ormixClient against running daemons, beyond the first
// delivery: one line per event in watch, abonents named as the directory spells them,
// a failed settings write that names its file once with one exit code, statuses of a
// message deleted automatically, pause of a sent or a waiting message, a message the
// relay's account cannot read, whenever it meets that, and ./run on a tree whose daemon
// already runs.
#include "cclientwatch.h"
#include "cworkstation.h"

#include "globalfiles.h"
#include "requireroot.h"

#include <QProcess>
#include <QtTest>

#include <memory>
#include <sys/stat.h>

namespace {

const int DeliveryTimeout = 90000;
const int WatchTimeout = 20000;
// What the running check may start, whatever the number of processes: ss, awk and the like.
const int FewPrograms = 20;

// Accounts and groups of a tree laid out as the units run it, by number: none needs to
// exist on the machine.
const uint RelayUser = 4244;
const uint OperatorUser = 4246;
const uint SettingsGroup = 4250;
const uint LevelGroup = 4251;

// The settings to the group all accounts share, read-only; level 0 to its group, every
// folder set-group-id, as the relay's account and the level's operators share it.
bool layOutForAccounts(const CWorkstation& station)
{
    QProcess shell;
    shell.start(QStringLiteral("sh"),
                { QStringLiteral("-c"),
                  QStringLiteral("cd \"$0\" && chmod 0755 . bin data && chown root:%1 settings settings/* && chmod 02750 settings "
                                 "&& chmod 0640 settings/* && chown -R root:%2 data/0 && find data/0 -type d -exec chmod 02770 {} + "
                                 "&& find data/0 -type f -exec chmod 0660 {} +")
                      .arg(SettingsGroup)
                      .arg(LevelGroup),
                  station.root() });
    return shell.waitForFinished(WatchTimeout) && shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0;
}

QList<uint> operatorGroups()
{
    return { SettingsGroup, LevelGroup };
}

// A note to Delta written by the operator while no daemon runs (exit code 2): the
// message's folder, with its id in *id; empty when it was not written.
QString sendAsOperator(const CWorkstation& station, QString* id)
{
    QTemporaryDir files;
    const QString file = files.filePath(QStringLiteral("note.txt"));
    if (!E2e::writeFile(file, 100) || ::chmod(QFile::encodeName(file).constData(), 0644) != 0
        || ::chmod(QFile::encodeName(files.path()).constData(), 0755) != 0)
        return QString();
    const CWorkstation::ClientRun sent = station.clientAs(OperatorUser, operatorGroups(), { "send", "--to", "Delta", file });
    *id = sent.out.section(QLatin1Char(' '), 1, 1);
    const QString folder = sent.exitCode == 2 ? station.findMessage("output", *id) : QString();
    if (folder.isEmpty())
        qWarning("%s", qPrintable(sent.out + sent.err));
    return folder;
}

} // namespace

class tst_OperatorCommands : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void watchTellsEachEventOnceWithTheDirectorysNames();
    void abonentChangeTouchesNoChannel();
    void failedSettingsWriteNamesTheFileOnceWithExitFour_data();
    void failedSettingsWriteNamesTheFileOnceWithExitFour();
    void daemonReportsAFailedSettingsWriteOnce();
    void statusOfAnAutomaticallyDeletedMessageComesFromTheJournal();
    void pauseRefusesASentMessage_data();
    void pauseRefusesASentMessage();
    void statusOfAWaitingMessageSaysWhenItIsTriedAgainOrThatItIsPaused();
    void unreadableMessageIsExplained_data();
    void unreadableMessageIsExplained();
    void readRightsAreTheKernels_data();
    void readRightsAreTheKernels();
    void runRefusesWhileTheTreesDaemonRuns_data();
    void runRefusesWhileTheTreesDaemonRuns();

private:
    QString sendAndWaitForDelivery(qint64 size = 64 << 10);

    std::unique_ptr<CWorkstation> m_alpha;
    std::unique_ptr<CWorkstation> m_beta;
    quint16 m_silentPort = 0; // where Delta would listen: no one does
};

void tst_OperatorCommands::initTestCase()
{
    m_alpha = std::make_unique<CWorkstation>(QStringLiteral("Alpha"));
    m_beta = std::make_unique<CWorkstation>(QStringLiteral("Beta"));
    m_silentPort = freePort();
    QCOMPARE(m_alpha->install(), QString());
    QCOMPARE(m_beta->install(), QString());
    // Progress told often, so that a transfer of a few MiB is seen while it runs.
    const QVariantMap settings { { QStringLiteral("Details/transportProgressUpdateTimeout"), 100 } };
    QCOMPARE(m_alpha->configure({ m_beta->asPeer(), { QStringLiteral("Delta"), m_silentPort } }, settings), QString());
    QCOMPARE(m_beta->configure({ m_alpha->asPeer() }, settings), QString());
    QVERIFY(m_alpha->start());
    QVERIFY(m_beta->start());
}

QString tst_OperatorCommands::sendAndWaitForDelivery(qint64 size)
{
    QTemporaryDir files;
    const QString file = files.filePath(QStringLiteral("report.bin"));
    E2e::writeFile(file, size);
    CWorkstation::ClientRun sent;
    const QString id = m_alpha->send({ "Beta" }, { file }, &sent);
    if (sent.exitCode != 0)
        return QString();
    // The status comes before the transfer record says it is done; an automatic
    // deletion may take the folder meanwhile.
    const QString folder = m_alpha->findMessage("output", id);
    const bool delivered = E2e::waitFor(
        [&]() {
            return m_alpha->client({ "status", id }).out.contains(QStringLiteral("Доставлено"))
                && (!QFileInfo::exists(folder) || E2e::transmitState(folder, Global::filteredName("Beta")) == 1);
        },
        DeliveryTimeout);
    return delivered ? id : QString();
}

namespace {

// The lines of watch that tell a channel type or line ("Канал '...' (тип N)[, линия
// '...']: state"), as label and state.
QList<QPair<QString, QString>> channelLines(const QString& output)
{
    QList<QPair<QString, QString>> lines;
    for (const QString& line : output.split(QLatin1Char('\n'))) {
        const int colon = line.indexOf(QStringLiteral(": "));
        if (line.startsWith(QStringLiteral("Канал '")) && colon > 0)
            lines.append({ line.left(colon), line.mid(colon + 2) });
    }
    return lines;
}

// Empty when every channel line tells a change: no row is told twice running in the
// same state. Else the line told again.
QString repeatedChannelLine(const QString& output)
{
    QHash<QString, QString> last;
    for (const auto& line : channelLines(output)) {
        if (last.value(line.first) == line.second)
            return line.first + QStringLiteral(": ") + line.second;
        last.insert(line.first, line.second);
    }
    return QString();
}

} // namespace

// The daemon both announces a new input message and leaves a task for it; the
// notices carry filtered names ("beta") and do not say whether a transfer is a
// sending or a reception. The channels table comes whole and often, the rates in it
// changing all the time.
void tst_OperatorCommands::watchTellsEachEventOnceWithTheDirectorysNames()
{
    CClientWatch alpha(*m_alpha);
    CClientWatch beta(*m_beta);
    QVERIFY(alpha.waitFor(QStringLiteral("Подключено к транспорту")));
    QVERIFY(beta.waitFor(QStringLiteral("Подключено к транспорту")));
    const QString id = sendAndWaitForDelivery(16 << 20);
    QVERIFY2(!id.isEmpty(), qPrintable(m_alpha->daemonLog() + m_beta->daemonLog()));
    QVERIFY(beta.waitFor(id));
    // The notice comes with the journal's next batch, which a loaded machine delays.
    QVERIFY2(beta.waitFor(QStringLiteral("Новое входящее сообщение")), qPrintable(beta.output()));
    QVERIFY2(alpha.waitFor(QStringLiteral("абонента 'Beta'")), qPrintable(alpha.output()));
    // The task follows the notice at once; give it the time to be told twice.
    QTest::qWait(1000);
    alpha.stop();
    beta.stop();
    QCOMPARE(beta.output().count(QStringLiteral("Новое входящее сообщение")), 1);
    QVERIFY2(!alpha.output().contains(QStringLiteral("'beta'")), qPrintable(alpha.output()));
    QVERIFY2(alpha.output().contains(QStringLiteral("Передача сообщения %1 для Beta: ").arg(id)), qPrintable(alpha.output()));
    QVERIFY2(beta.output().contains(QStringLiteral("Прием сообщения %1 от Alpha: ").arg(id)), qPrintable(beta.output()));
    QVERIFY2(!beta.output().contains(QStringLiteral("Передача сообщения %1").arg(id)), qPrintable(beta.output()));
    for (CClientWatch* watch : { &alpha, &beta }) {
        QVERIFY2(!channelLines(watch->output()).isEmpty() && !watch->output().contains(QStringLiteral("Каналы:")),
                 qPrintable(watch->output()));
        QVERIFY2(repeatedChannelLine(watch->output()).isEmpty(), qPrintable(watch->output()));
    }
    // The daemon says a message changed, several times for one change: each change is
    // told once, with what it was.
    const QString changed = QStringLiteral("Сообщение %1 изменилось: ").arg(id);
    const QStringList sent = alpha.output().split(QLatin1Char('\n')).filter(changed);
    QVERIFY2(sent.join(QLatin1Char('\n')).contains(QStringLiteral("передано для 'Beta': 100%"))
                 && sent.join(QLatin1Char('\n')).contains(QStringLiteral("статус для 'Beta': Доставлено")),
             qPrintable(alpha.output()));
    QVERIFY2(sent.join(QLatin1Char('\n')).count(QStringLiteral("Доставлено")) == 1, qPrintable(alpha.output()));
    const QStringList received = beta.output().split(QLatin1Char('\n')).filter(changed);
    QVERIFY2(received.join(QLatin1Char('\n')).count(QStringLiteral("принято целиком")) == 1, qPrintable(beta.output()));
    QVERIFY2(!(alpha.output() + beta.output()).contains(QStringLiteral("изменилось\n")), qPrintable(alpha.output()));
}

// A new address of the abonent a message waits for reaches the next call, while the
// channels go on: none is stopped and started again, and watch tells no channel that
// neither came, changed nor went, nor any without a state.
void tst_OperatorCommands::abonentChangeTouchesNoChannel()
{
    CWorkstation gamma(QStringLiteral("Gamma"));
    CWorkstation delta(QStringLiteral("Delta"));
    QCOMPARE(gamma.install(), QString());
    QCOMPARE(delta.install(), QString());
    QCOMPARE(gamma.configure({ { QStringLiteral("Delta"), m_silentPort } }), QString());
    // Delta never reaches Gamma itself: only Gamma's call at the new address delivers.
    QCOMPARE(delta.configure({ { QStringLiteral("Gamma"), freePort() } }), QString());
    QVERIFY(gamma.start());
    QVERIFY(delta.start());
    QTemporaryDir files;
    const QString file = files.filePath(QStringLiteral("note.txt"));
    QVERIFY(E2e::writeFile(file, 100));
    const QString id = gamma.send({ "Delta" }, { file });
    QVERIFY(!id.isEmpty());
    const auto status = [&]() { return gamma.client({ "status", id }).out; };
    QVERIFY2(E2e::waitFor([&]() { return status().contains(QStringLiteral("следующий вызов не раньше")); }, DeliveryTimeout),
             qPrintable(status() + gamma.daemonLog()));
    CClientWatch watch(gamma);
    QVERIFY(watch.waitFor(QStringLiteral("Подключено к транспорту")));
    QVERIFY(watch.waitFor(QStringLiteral("Канал 'IP-канал' (тип 1): ")));
    const int toldBefore = watch.output().size();
    const QString stop = QStringLiteral("Остановка каналов");
    const int stopsBefore = gamma.logText().count(stop);

    const CWorkstation::ClientRun changed =
        gamma.client({ "abonent", "ip", "Delta", "127.0.0.1", QString::number(delta.linkPort()) });
    QVERIFY2(changed.exitCode == 0 && changed.out.contains(QStringLiteral("Транспорт уведомлен")), qPrintable(changed.out + changed.err));
    QVERIFY2(E2e::waitFor([&]() { return status().contains(QStringLiteral("Доставлено")); }, DeliveryTimeout),
             qPrintable(status() + gamma.daemonLog()));
    watch.stop();
    QCOMPARE(gamma.logText().count(stop), stopsBefore);
    const QString told = watch.output().mid(toldBefore);
    for (const auto& line : channelLines(told)) {
        QVERIFY2(line.first.contains(QStringLiteral(", линия '")), qPrintable(told));
        QVERIFY2(!line.second.isEmpty(), qPrintable(told));
    }
    QVERIFY2(!watch.output().contains(QStringLiteral("): \n")), qPrintable(watch.output()));
}

void tst_OperatorCommands::failedSettingsWriteNamesTheFileOnceWithExitFour_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<QString>("file");
    QTest::newRow("abonent add") << QStringList { "abonent", "add", "Gamma" } << "abonents.conf";
    QTest::newRow("channel ip") << QStringList { "channel", "ip", "max-channels", "5" } << "channelIp.conf";
    QTest::newRow("channel modem") << QStringList { "channel", "modem", "block-size", "1024" } << "channelCom.conf";
    QTest::newRow("channel-types") << QStringList { "channel-types", "modem", "on" } << "channels.conf";
    QTest::newRow("secrecy") << QStringList { "secrecy", "Несекретно", "ДСП" } << "secrecy.conf";
    QTest::newRow("auto-deletion") << QStringList { "auto-deletion", "on", "3" } << "autoDeletion.conf";
}

// A folder where the new copy of the file goes makes every save fail, whoever runs it.
void tst_OperatorCommands::failedSettingsWriteNamesTheFileOnceWithExitFour()
{
    QFETCH(QStringList, command);
    QFETCH(QString, file);
    const QString path = m_alpha->path(QStringLiteral("settings/") + file);
    QVERIFY(QDir().mkpath(path + QStringLiteral(".new")));
    const CWorkstation::ClientRun run = m_alpha->client(command);
    QVERIFY(QDir(path + QStringLiteral(".new")).removeRecursively());
    QCOMPARE(run.exitCode, 4);
    QCOMPARE(run.err.count(path), 1);
    QCOMPARE(run.err.trimmed().count(QLatin1Char('\n')), 0);
}

// Every value the daemon reads with a default is written back to settings.ini.
void tst_OperatorCommands::daemonReportsAFailedSettingsWriteOnce()
{
    CWorkstation gamma(QStringLiteral("Gamma"));
    QCOMPARE(gamma.install(), QString());
    QCOMPARE(gamma.configure({}), QString());
    const QString settings = gamma.path(QStringLiteral("settings/settings.ini"));
    QVERIFY(QDir().mkpath(settings + QStringLiteral(".new")));
    QVERIFY(gamma.start());
    QVERIFY(gamma.stop());
    const QString console = QString::fromUtf8(E2e::fileBytes(gamma.path(QStringLiteral("daemon.out"))));
    const QStringList failures = console.split(QLatin1Char('\n')).filter(QStringLiteral("для записи"));
    QVERIFY2(failures.size() == 1, qPrintable(failures.join(QLatin1Char('\n'))));
    QVERIFY2(failures.first().contains(settings), qPrintable(failures.first()));
}

void tst_OperatorCommands::statusOfAnAutomaticallyDeletedMessageComesFromTheJournal()
{
    QCOMPARE(m_alpha->client({ "auto-deletion", "on", "3" }).exitCode, 0);
    const QString id = sendAndWaitForDelivery();
    QVERIFY2(!id.isEmpty(), qPrintable(m_alpha->daemonLog()));
    // The journal learns of the deletion from its own thread, after the folder went.
    CWorkstation::ClientRun status;
    QVERIFY2(E2e::waitFor(
                 [&]() {
                     status = m_alpha->client({ "status", id });
                     return status.out.contains(QStringLiteral("Удалено отправителем (автоудаление)"));
                 },
                 DeliveryTimeout),
             qPrintable(status.out + m_alpha->daemonLog()));
    QCOMPARE(m_alpha->client({ "auto-deletion", "off" }).exitCode, 0);
    QCOMPARE(status.exitCode, 0);
    QVERIFY2(status.out.contains(QStringLiteral("Доставлено")), qPrintable(status.out));
}

void tst_OperatorCommands::pauseRefusesASentMessage_data()
{
    QTest::addColumn<QString>("command");
    QTest::newRow("pause") << "pause";
    QTest::newRow("resume") << "resume";
}

void tst_OperatorCommands::pauseRefusesASentMessage()
{
    QFETCH(QString, command);
    const QString id = sendAndWaitForDelivery();
    QVERIFY2(!id.isEmpty(), qPrintable(m_alpha->daemonLog()));
    const CWorkstation::ClientRun run = m_alpha->client({ command, id });
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains(QStringLiteral("уже передано")), qPrintable(run.err));
    QVERIFY(!m_alpha->client({ "status", id }).out.contains(QStringLiteral("приостановлен")));
}

// Each receiver's line says why it waits, not only that it was not sent: when the
// daemon calls it again (nobody answers at Delta's port), or that it waits for a resume.
void tst_OperatorCommands::statusOfAWaitingMessageSaysWhenItIsTriedAgainOrThatItIsPaused()
{
    QTemporaryDir files;
    const QString file = files.filePath(QStringLiteral("note.txt"));
    E2e::writeFile(file, 100);
    const QString id = m_alpha->send({ "Delta" }, { file });
    QVERIFY(!id.isEmpty());
    const auto receiverLine = [&]() {
        return m_alpha->client({ "status", id }).out.split(QLatin1Char('\n')).filter(QStringLiteral("Получатель 'Delta'")).value(0);
    };
    QVERIFY2(E2e::waitFor([&]() { return receiverLine().contains(QStringLiteral("следующий вызов не раньше")); },
                          DeliveryTimeout),
             qPrintable(receiverLine() + m_alpha->workLogText().right(2000)));
    QCOMPARE(m_alpha->client({ "pause", id }).exitCode, 0);
    QVERIFY2(receiverLine().endsWith(QStringLiteral("не передано, передача приостановлена")), qPrintable(receiverLine()));
    QCOMPARE(m_alpha->client({ "delete", id }).exitCode, 0);
}

void tst_OperatorCommands::unreadableMessageIsExplained_data()
{
    QTest::addColumn<QString>("closed"); // what the operator keeps to itself, in the message's folder; empty: none
    QTest::addColumn<QString>("named");  // the entry the reason names, in the message's folder; empty: the folder
    QTest::addColumn<QString>("lacking");
    QTest::addColumn<bool>("paused");

    QTest::newRow("folder in the operator's own group, as an older tree gives it")
        << QString() << QString() << QStringLiteral("она не входит в группу %1").arg(OperatorUser) << false;
    QTest::newRow("record the operator's alone") << "message.info" << "message.info"
                                                 << QStringLiteral("группе %1 не дано право чтения").arg(LevelGroup) << false;
    QTest::newRow("attachment the operator's alone") << "files/note.txt" << "files/note.txt"
                                                     << QStringLiteral("группе %1 не дано право чтения").arg(LevelGroup) << true;
}

// A message the relay's account may not read names the folder or file and the right it
// lacks, in the operator's work log once for each load and in ormixClient status,
// instead of waiting at "0%, не передано" with "Permission denied" in the technical log
// alone. An attachment pauses its message, as a missing one does.
void tst_OperatorCommands::unreadableMessageIsExplained()
{
    QFETCH(QString, closed);
    QFETCH(QString, named);
    QFETCH(QString, lacking);
    QFETCH(bool, paused);
    REQUIRE_ROOT("The relay and the operator run as accounts of their own; run the tests as root.",
                 "Needs root to run the relay and the operator as other accounts.");
    CWorkstation station(QStringLiteral("Gamma"));
    QCOMPARE(station.install(), QString());
    QCOMPARE(station.configure({ { QStringLiteral("Delta"), m_silentPort } }), QString());
    // A first run as root makes the key, the journals and the level's folders.
    QVERIFY(station.start());
    QVERIFY(station.stop());
    const QString output = station.path(QStringLiteral("data/0/messages/output"));
    QVERIFY(QDir().mkpath(output) && layOutForAccounts(station));
    if (closed.isEmpty()) {
        QProcess older;
        older.start(QStringLiteral("find"), { station.path(QStringLiteral("data/0")), "-type", "d", "-exec", "chmod", "g-s", "{}", "+" });
        QVERIFY(older.waitForFinished(WatchTimeout) && older.exitCode() == 0);
    }
    QString id;
    const QString folder = sendAsOperator(station, &id);
    QVERIFY(!folder.isEmpty());
    if (!closed.isEmpty())
        QVERIFY(::chmod(QFile::encodeName(QDir(folder).filePath(closed)).constData(), 0600) == 0);

    station.runDaemonAs(RelayUser, { SettingsGroup, LevelGroup });
    QVERIFY(station.start());
    const QString path = named.isEmpty() ? folder : QDir(folder).filePath(named);
    const QString reason = QStringLiteral("'%1' (владелец %2, ").arg(path).arg(OperatorUser);
    const QString head = QStringLiteral("Транспорт не может прочитать сообщение '%1'").arg(folder);
    QVERIFY2(E2e::waitFor([&] { return station.workLogText().contains(head); }, WatchTimeout),
             qPrintable(station.daemonLog() + station.workLogText()));
    const QString status = station.clientAs(OperatorUser, operatorGroups(), { "status", id }).out;
    QVERIFY2(status.contains(QStringLiteral("Транспорт не может прочитать сообщение: ")) && status.contains(reason)
                 && status.contains(QStringLiteral("недоступен учетной записи транспорта %1: %2").arg(RelayUser).arg(lacking)),
             qPrintable(status));
    QCOMPARE(status.contains(QStringLiteral("Передача приостановлена")), paused);
    // Calls to Delta come and go meanwhile; the reason is not told again.
    QTest::qWait(3000);
    QVERIFY(station.stop());
    const QString workLog = station.workLogText();
    QVERIFY2(workLog.count(head) == 1 && workLog.contains(reason), qPrintable(workLog));
}

void tst_OperatorCommands::readRightsAreTheKernels_data()
{
    QTest::addColumn<QString>("entry");   // in the message's folder
    QTest::addColumn<QString>("change");  // run by sh on the entry ($0), as root
    QTest::addColumn<bool>("whileQueued"); // the change comes once the relay has queued the message
    QTest::addColumn<QString>("lacking");  // empty: the message is delivered

    const QString operatorsAlone = QStringLiteral("chmod 0600 \"$0\"");
    const QString groupLacksRead = QStringLiteral("группе %1 не дано право чтения").arg(LevelGroup);
    QTest::newRow("attachment made the operator's alone while queued") << "files/note.txt" << operatorsAlone << true << groupLacksRead;
    QTest::newRow("record made the operator's alone while queued") << "message.info" << operatorsAlone << true << groupLacksRead;
    QTest::newRow("attachment its group reads, an ACL denying the relay")
        << "files/note.txt" << QStringLiteral("setfacl -m u:%1:--- \"$0\"").arg(RelayUser) << false
        << QStringLiteral("список прав доступа (ACL) не дает ей права чтения");
    QTest::newRow("attachment of a group the relay lacks, an ACL granting it read")
        << "files/note.txt" << QStringLiteral("chgrp %1 \"$0\" && chmod 0640 \"$0\" && setfacl -m u:%2:r \"$0\"").arg(OperatorUser).arg(RelayUser)
        << false << QString();
}

// Whether the relay's account may read a message is the kernel's answer, access control
// lists included, and a refusal is explained and pauses the message the first time the
// relay meets it, at its load or while it sends, instead of a call every few seconds
// that ends in "Permission denied" in the technical log alone.
void tst_OperatorCommands::readRightsAreTheKernels()
{
    QFETCH(QString, entry);
    QFETCH(QString, change);
    QFETCH(bool, whileQueued);
    QFETCH(QString, lacking);
    REQUIRE_ROOT("The relay and the operator run as accounts of their own; run the tests as root.",
                 "Needs root to run the relay and the operator as other accounts.");
    CWorkstation station(QStringLiteral("Gamma"));
    CWorkstation delta(QStringLiteral("Delta"));
    QCOMPARE(station.install(), QString());
    QCOMPARE(delta.install(), QString());
    QCOMPARE(station.configure({ delta.asPeer() }), QString());
    QCOMPARE(delta.configure({ station.asPeer() }), QString());
    QVERIFY(station.start());
    QVERIFY(station.stop());
    QVERIFY(QDir().mkpath(station.path(QStringLiteral("data/0/messages/output"))) && layOutForAccounts(station));
    QString id;
    const QString folder = sendAsOperator(station, &id);
    QVERIFY(!folder.isEmpty());
    const auto changeEntry = [&]() {
        QProcess shell;
        shell.start(QStringLiteral("sh"), { QStringLiteral("-c"), change, QDir(folder).filePath(entry) });
        return shell.waitForFinished(WatchTimeout) && shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0;
    };
    const auto status = [&]() { return station.clientAs(OperatorUser, operatorGroups(), { "status", id }).out; };

    if (!whileQueued)
        QVERIFY(changeEntry());
    station.runDaemonAs(RelayUser, { SettingsGroup, LevelGroup });
    QVERIFY(station.start());
    if (whileQueued) {
        // Delta does not answer yet: the message waits in its queue, read and checked.
        QVERIFY2(E2e::waitFor([&]() { return status().contains(QStringLiteral("следующий вызов не раньше")); }, DeliveryTimeout),
                 qPrintable(status() + station.daemonLog()));
        QVERIFY(changeEntry());
    }
    QVERIFY(delta.start());
    const QString head = QStringLiteral("Транспорт не может прочитать сообщение '%1'").arg(folder);
    if (lacking.isEmpty()) {
        QVERIFY2(E2e::waitFor([&]() { return status().contains(QStringLiteral("Доставлено")); }, DeliveryTimeout),
                 qPrintable(status() + station.workLogText()));
        QVERIFY2(!station.workLogText().contains(head), qPrintable(station.workLogText()));
        return;
    }
    QVERIFY2(E2e::waitFor([&] { return station.workLogText().contains(head); }, DeliveryTimeout),
             qPrintable(station.daemonLog() + station.workLogText()));
    const QString told = status();
    const QString reason = QStringLiteral("'%1' (владелец %2, ").arg(QDir(folder).filePath(entry)).arg(OperatorUser);
    QVERIFY2(told.contains(reason) && told.contains(QStringLiteral("недоступен учетной записи транспорта %1: %2").arg(RelayUser).arg(lacking))
                 && told.contains(QStringLiteral("Передача приостановлена")),
             qPrintable(told));
    QVERIFY(station.stop());
    QCOMPARE(station.workLogText().count(head), 1);
}

void tst_OperatorCommands::runRefusesWhileTheTreesDaemonRuns_data()
{
    QTest::addColumn<int>("crowd"); // idle processes running beside
    QTest::newRow("on a quiet machine") << 0;
    QTest::newRow("among 3000 idle processes") << 3000;
}

// ./run checks the tree first with this script: a second daemon would fail to listen.
// It looks at every process of the machine, and starts no program per process: a
// machine may run thousands, and a program started for each took minutes.
void tst_OperatorCommands::runRefusesWhileTheTreesDaemonRuns()
{
    QFETCH(int, crowd);
    QProcess sleepers;
    if (crowd > 0) {
        sleepers.start(QStringLiteral(SLEEPERS_PROBE), { QString::number(crowd) });
        QVERIFY(sleepers.waitForReadyRead(120000));
        const int started = QString::fromLatin1(sleepers.readLine()).section(QLatin1Char(' '), 1).toInt();
        if (started < crowd / 2)
            QSKIP(qPrintable(QStringLiteral("this machine let only %1 processes start").arg(started)));
    }
    const auto stopSleepers = qScopeGuard([&sleepers]() {
        sleepers.closeWriteChannel();
        sleepers.waitForFinished(30000);
    });
    QTemporaryDir traces;
    const QString trace = traces.filePath(QStringLiteral("execve"));
    // The programs the check starts, counted by strace.
    const auto runCheck = [&](const QString& root, QProcess& check) {
        check.start(QStringLiteral("strace"), { "-f", "-qq", "-e", "trace=execve", "-o", trace,
                                               QStringLiteral(ORMIX_SOURCE_DIR "/tools/running.sh"), root });
        return check.waitForFinished(WatchTimeout);
    };

    QProcess check;
    QVERIFY(runCheck(m_alpha->root(), check));
    const QString said = QString::fromUtf8(check.readAllStandardError());
    QCOMPARE(check.exitCode(), 1);
    QVERIFY2(said.contains(QStringLiteral("ormixRelay already runs on this tree")), qPrintable(said));
    QVERIFY2(said.contains(QStringLiteral("port %1").arg(m_alpha->ipcPort())), qPrintable(said));
    QVERIFY2(said.contains(QStringLiteral("ormixClient stop")), qPrintable(said));
    const int programs = QString::fromUtf8(E2e::fileBytes(trace)).count(QStringLiteral(" execve("));
    QVERIFY2(programs <= FewPrograms, qPrintable(QStringLiteral("%1 programs started").arg(programs)));

    // Its own ports: whatever holds the default one on this machine is none of its business.
    CWorkstation idle(QStringLiteral("Idle"));
    QCOMPARE(idle.install(), QString());
    QCOMPARE(idle.configure(QList<CWorkstation::Peer>()), QString());
    QVERIFY(runCheck(idle.root(), check));
    QVERIFY2(check.exitCode() == 0, check.readAllStandardError().constData());
}

QTEST_GUILESS_MAIN(tst_OperatorCommands)
#include "tst_operatorcommands.moc"
