// ormixClient: the console client of the transport daemon. It writes outgoing
// messages into the store and announces them, watches the daemon's notices, shows a
// message's statuses, and tells the daemon of changed settings, paused, resumed or
// deleted messages, or that it must stop.
#include "abonentcomsettings.h"
#include "abonentdedicatedsettings.h"
#include "abonentipsettings.h"
#include "cabonentdirectory.h"
#include "cabonentkeys.h"
#include "cabonentrecords.h"
#include "cabonentsmodel.h"
#include "cannouncingsession.h"
#include "carriedkeyfile.h"
#include "cclientsession.h"
#include "cclientsettings.h"
#include "cclienttasks.h"
#include "cinputmessages.h"
#include "cinstallationmend.h"
#include "cipckey.h"
#include "cliveprogress.h"
#include "cloglevelscope.h"
#include "cnoticeprinter.h"
#include "coutgoingmessage.h"
#include "coutputmessages.h"
#include "csecrecymodel.h"
#include "csettings.h"
#include "ctransportipcpackets.h"
#include "ctransportipcpacketsfactory.h"
#include "globaldebug.h"
#include "folderhandle.h"
#include "globalfiledescriptors.h"
#include "globalfiles.h"
#include "globallevels.h"
#include "globalpaths.h"
#include "installationtree.h"
#include "localtimezone.h"
#include "messagestore.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QSysInfo>
#include <QTextStream>

#include <cstdio>
#include <unistd.h>

namespace {

// The value main returns from every command. Each command function returns one of these straight
// to main, and the ExitCodes table below gives each one its meaning for the help text, so a new
// code also needs an entry there.
enum ExitCode {
    ExitOk = 0,
    ExitUsage = 1,    // a wrong command, option, receiver or file: nothing was done
    ExitNoDaemon = 2, // the daemon is not reachable (the work on disk is done)
    ExitRefused = 3,  // the daemon refused the connection: another key or version
    ExitFailed = 4,   // a record could not be read or written, or there is no valid IPC key
    ExitTooLate = 5   // a pause came when the message was whole at its receivers or on its way there
};

// Milliseconds that one read in watch may block: the same read takes the deadline's remaining
// milliseconds in awaitUpdate. A read that times out after this second is simply repeated, so the
// slice only limits how long each wait lasts, not the watch.
const int ReadSlice = 1000;

// Each call builds its own UTF-8 stream on stdout and flushes it, so every line is out before the
// next step. This matters while watch blocks on the daemon and when lines alternate with what fail
// writes to stderr.
void printLine(const QString& text)
{
    QTextStream out(stdout);
    out.setCodec("UTF-8");
    out << text << '\n';
    out.flush();
}

// Writes the prefixed text to stderr and returns the code it was given, so callers can write
// return fail(...). A call with ExitOk, whose result is dropped, is how warnings and advice reach
// stderr without changing the exit status.
int fail(int code, const QString& text)
{
    QTextStream err(stderr);
    err.setCodec("UTF-8");
    err << "ormixClient: " << text << '\n';
    return code;
}

// NotReachable, TimedOut and NotTheDaemon become ExitNoDaemon (2); every other result, such as a
// refusal, becomes ExitRefused (3). When a consequence is given it follows the result text after
// ". ". For example, NotReachable with "X" prints "<result text>. X" and returns 2.
int sessionFailure(CTransportIpcClient::Result result, const QString& consequence = QString())
{
    const int code = result == CTransportIpcClient::NotReachable || result == CTransportIpcClient::TimedOut
                || result == CTransportIpcClient::NotTheDaemon
                         ? ExitNoDaemon
                         : ExitRefused;
    QString text = CTransportIpcClient::resultText(result);
    if (!consequence.isEmpty())
        text += QStringLiteral(". ") + consequence;
    return fail(code, text);
}

// Tells the daemon of work already done on disk; port 0 is the port of the settings.
int announce(const QList<const CIpcPacket*>& packets, const QString& done, const QString& consequence, int port = 0)
{
    // Opens a session on the given port, sends the packets in list order and stops at the first
    // that fails. The done line is printed only after every packet has gone. The packets are only
    // borrowed, so they must live until the call returns.
    CClientSession session(port);
    const CTransportIpcClient::Result result = session.open();
    if (result != CTransportIpcClient::Ok)
        return sessionFailure(result, consequence);
    for (const CIpcPacket* packet : packets) {
        if (!session.send(*packet))
            return fail(ExitNoDaemon, QStringLiteral("Не удалось отправить уведомление транспорту. ") + consequence);
    }
    session.close();
    if (!done.isEmpty())
        printLine(done);
    return ExitOk;
}

// The one-packet form wraps the packet's address in a list. The reference keeps it alive for the
// whole call.
int announce(const CIpcPacket& packet, const QString& done, const QString& consequence, int port = 0)
{
    return announce(QList<const CIpcPacket*> { &packet }, done, consequence, port);
}

// The match is exact and case-sensitive: "High" sets *ok to false and yields Normal, which the
// caller rejects. Since the priority option defaults to "normal", leaving --priority out always
// passes.
CMessage::Priority priorityOf(const QString& text, bool* ok)
{
    static const QMap<QString, CMessage::Priority> priorities {
        { QStringLiteral("low"), CMessage::PriorityLow },
        { QStringLiteral("normal"), CMessage::PriorityNormal },
        { QStringLiteral("high"), CMessage::PriorityHigh }
    };
    *ok = priorities.contains(text);
    return priorities.value(text, CMessage::PriorityNormal);
}

// The order is fixed: parse the options, check the message, check the level's folder, open the
// announcing session, write, and only then announce. Every early return comes before anything is
// written. Receivers come from --to split on commas with empty parts dropped and each part
// trimmed, so "a, b,," gives "a" and "b".
int send(const QCommandLineParser& parser, const QStringList& files)
{
    COutgoingMessage message;
    for (const QString& name : parser.value(QStringLiteral("to")).split(QLatin1Char(','), Qt::SkipEmptyParts))
        message.receivers.append(name.trimmed());
    message.files = files;
    message.title = parser.value(QStringLiteral("title"));
    bool ok = true;
    message.priority = priorityOf(parser.value(QStringLiteral("priority")), &ok);
    if (!ok)
        return fail(ExitUsage, QStringLiteral("Приоритет может быть low, normal или high"));
    // Without --secrecy the message takes the user's current level. When the option is set, its
    // text goes through toInt, which reuses ok: priorityOf has already left it true.
    message.secrecy = parser.isSet(QStringLiteral("secrecy")) ? parser.value(QStringLiteral("secrecy")).toInt(&ok)
                                                               : Global::currentSecrecyLevel();
    // toInt yields 0 on text that is not a number. Replacing that with -1 keeps, for example,
    // "--secrecy x" from being taken as level 0 when check() runs below.
    if (!ok)
        message.secrecy = -1;
    // This is checked only after the options parse, so a bad priority is reported before a missing
    // file.
    if (files.isEmpty())
        return fail(ExitUsage, QStringLiteral("Не указан ни один файл"));

    // check() judges the receivers, files, title, priority and level together and returns the
    // first reason as text. A reason here means nothing has been written, which is why it maps to
    // ExitUsage.
    QString error = message.check();
    if (!error.isEmpty())
        return fail(ExitUsage, error);
    // Before anything of that level is touched or logged: the user learns why, once.
    if (!Global::mayWriteLevel(message.secrecy))
        return fail(ExitFailed, QStringLiteral("Пользователь не может писать в уровень секретности %1: его каталог %2 ему недоступен")
                                    .arg(message.secrecy)
                                    .arg(Global::levelDataDir(message.secrecy).absolutePath()));
    // What is logged from here on is about a message of that level.
    const CLogLevelScope scope(message.secrecy);
    // The connection is opened before the write so that it is ready the moment the message is on
    // disk. The retry further down covers a write that takes longer than that connection lives.
    CAnnouncingSession session;
    session.start();
    QString warning;
    // A failed write ends with ExitFailed before any notice is sent. A warning, by contrast, is
    // printed to stderr after the success line and leaves the exit code at success.
    error = message.write(&warning);
    if (!error.isEmpty())
        return fail(ExitFailed, error);
    printLine(QStringLiteral("Сообщение %1 записано в %2").arg(message.messageId(), message.folder()));
    if (!warning.isEmpty())
        fail(ExitOk, warning);

    // The daemon learns only the kind of directory and the folder of the new message; it reads
    // everything else from the record written there.
    CPacketNewMessage packet;
    packet.dirType = MessageDirOutput;
    packet.dirPath = message.folder();
    CTransportIpcClient::Result result = session.announce(packet);
    // A long write may outlast the connection opened before it: once more on a new one.
    if (result == CTransportIpcClient::NotReachable || result == CTransportIpcClient::TimedOut) {
        // The retry is a fresh session on the settings port. A send that fails on it counts as
        // NotReachable, so the failure below maps to ExitNoDaemon.
        CClientSession again;
        result = again.open();
        if (result == CTransportIpcClient::Ok && !again.send(packet))
            result = CTransportIpcClient::NotReachable;
        again.close();
    }
    // From here on the message is already on disk. Exit code 2 or 3 only tells that the notice
    // failed, and the consequence tells the operator how the daemon will still find the message.
    if (result != CTransportIpcClient::Ok)
        return sessionFailure(result, QStringLiteral("Работающий транспорт найдет сообщение в течение минуты, остановленный - при следующем запуске"));
    printLine(QStringLiteral("Уведомление о новом сообщении отправлено транспорту"));
    return ExitOk;
}

// The watch ends only when the daemon announces that it is stopping (ExitOk), when the connection
// is lost (ExitNoDaemon), or on another read failure. Auto-deletion requests are answered from the
// allowAutoDelete flag for as long as the watch runs.
int watch(bool allowAutoDelete)
{
    CClientSession session;
    const CTransportIpcClient::Result opened = session.open();
    if (opened != CTransportIpcClient::Ok)
        return sessionFailure(opened);
    // What the store holds is read before the operator is told the watch runs.
    CNoticePrinter printer;
    // rememberStore takes a snapshot that the printer later uses to word its notices. Taking it
    // before the "connected" line means no notice is printed against a store that has not been
    // read.
    printer.rememberStore();
    printLine(QStringLiteral("Подключено к транспорту"));
    // Tasks left while no client watched are shown first; every task shown goes.
    const QStringList waiting = CClientTasks::waiting();
    const QString waitingText = printer.waitingText(waiting);
    if (!waitingText.isEmpty())
        printLine(waitingText);
    for (const QString& path : waiting)
        CClientTasks::removeShown(path);
    for (;;) {
        CTransportIpcClient::Result result = CTransportIpcClient::Ok;
        // A null packet with TimedOut only means nothing came within ReadSlice, and the loop waits
        // again. A null packet with NotReachable means the connection was lost.
        const CIpcPacket* packet = session.client().read(ReadSlice, &result);
        if (!packet) {
            if (result == CTransportIpcClient::TimedOut)
                continue;
            if (result == CTransportIpcClient::NotReachable)
                return fail(ExitNoDaemon, QStringLiteral("Соединение с транспортом потеряно"));
            return sessionFailure(result);
        }
        const QString text = printer.text(*packet);
        // An auto-deletion request gets its answer at once, and continue skips the general
        // printing so the request's line appears only once, with the decision appended.
        if (packet->type() == TransportIpc::AutoDeletionRequestType) {
            CPacketAutoDeletionResponse response;
            // The request carries the message id in its text field, and the response gives it back
            // so the daemon can match the answer to the message.
            response.messageId = static_cast<const CPacketAutoDeletionRequest*>(packet)->text;
            response.canDelete = allowAutoDelete;
            session.send(response);
            printLine(text + (allowAutoDelete ? QStringLiteral(": разрешено") : QStringLiteral(": запрещено")));
            continue;
        }
        if (!text.isEmpty())
            printLine(text);
        // For a new task, the packet's text is the task's path. It is removed once printed, so the
        // tasks command lists only tasks no watch has shown.
        if (packet->type() == TransportIpc::NewTaskType)
            CClientTasks::removeShown(static_cast<const CPacketNewTask*>(packet)->text);
        if (packet->type() == TransportIpc::StoppingType)
            return ExitOk;
    }
}

// Packets other than the channel table are read and skipped. Each read is given the whole
// CClientSession::Timeout, and a null packet ends the wait: TimedOut gives ExitFailed, any other
// result is mapped by sessionFailure.
int channels()
{
    CClientSession session;
    const CTransportIpcClient::Result opened = session.open();
    if (opened != CTransportIpcClient::Ok)
        return sessionFailure(opened);
    session.client().read(0); // what came with the hello
    session.send(CPacketChannelsStateRequest());
    for (;;) {
        CTransportIpcClient::Result result = CTransportIpcClient::Ok;
        const CIpcPacket* packet = session.client().read(CClientSession::Timeout, &result);
        if (!packet)
            return result == CTransportIpcClient::TimedOut
                       ? fail(ExitFailed, QStringLiteral("Транспорт не прислал таблицу каналов"))
                       : sessionFailure(result);
        if (packet->type() == TransportIpc::ChannelsStateType) {
            printLine(CNoticePrinter::channelsTable(static_cast<const CPacketChannelsState*>(packet)->data));
            return ExitOk;
        }
    }
}

int status(const QString& messageId)
{
    // An empty folder means the message is no longer among the outgoing ones.
    const QString folder = COutputMessages::find(messageId);
    if (folder.isEmpty()) {
        // A deleted message has its statuses in the journal.
        QString error;
        // The journal answer has three cases. An error gives ExitFailed with that error. Empty
        // text with no error means the id was never journaled, reported as not found. Otherwise
        // the text is printed.
        const QString text = COutputMessages::journalText(messageId, &error);
        if (!error.isEmpty())
            return fail(ExitFailed, error);
        if (text.isEmpty())
            return fail(ExitFailed, QStringLiteral("Исходящее сообщение с id %1 не найдено").arg(messageId));
        printLine(text);
        return ExitOk;
    }
    // From here on, log lines carry the level of the folder where the message was found.
    const CLogLevelScope scope(Global::levelOfPath(folder));
    // A transfer that runs has its percent from the daemon: the record keeps the last stop.
    const QHash<QString, int> live = CLiveProgress::hear(messageId, COutputMessages::receiversToServe(folder));
    QString error;
    const QString text = COutputMessages::statusText(folder, live, &error);
    if (!error.isEmpty())
        return fail(ExitFailed, error);
    printLine(text);
    return ExitOk;
}

// The daemon tells its clients of the message once a change of its record is in force.
void awaitUpdate(CClientSession& session, const QString& messageId)
{
    // Waits at most CClientSession::Timeout for the daemon's update notice about this id and skips
    // notices about other messages. It returns quietly on a null packet or when the deadline
    // passes, and the caller then reads the record as it stands.
    const QDeadlineTimer deadline(CClientSession::Timeout);
    while (!deadline.hasExpired()) {
        // qMax keeps the wait at 1 ms or more, so a deadline that has just run out never passes a
        // zero or negative wait to read.
        const CIpcPacket* packet = session.client().read(int(qMax<qint64>(deadline.remainingTime(), 1)));
        if (!packet)
            return;
        if (packet->type() == TransportIpc::UpdateMessageType && static_cast<const CPacketUpdateMessage*>(packet)->messageId == messageId)
            return;
    }
}

// The record is changed before the daemon is told. If the daemon cannot be reached, the pause or
// resume is already on disk and takes effect at the daemon's next start, which the consequence
// text says. Only a pause is checked afterwards against the record.
int pause(const QString& messageId, bool paused)
{
    const QString folder = COutputMessages::find(messageId);
    if (folder.isEmpty())
        return fail(ExitFailed, QStringLiteral("Исходящее сообщение с id %1 не найдено").arg(messageId));
    const CLogLevelScope scope(Global::levelOfPath(folder));
    // A message already sent to all its receivers is refused as a usage error before anything is
    // written, for both pause and resume.
    if (COutputMessages::isSent(folder))
        return fail(ExitUsage, QStringLiteral("Сообщение %1 уже передано всем получателям: %2 нечего")
                                   .arg(messageId, paused ? QStringLiteral("приостанавливать")
                                                          : QStringLiteral("возобновлять")));
    const QString error = COutputMessages::setPaused(folder, paused);
    if (!error.isEmpty())
        return fail(ExitFailed, error);
    const QString consequence = QStringLiteral("Изменение вступит в силу при следующем запуске транспорта");
    CClientSession session;
    const CTransportIpcClient::Result result = session.open();
    if (result != CTransportIpcClient::Ok)
        return sessionFailure(result, consequence);
    // The notice carries only the message id in its text field; the daemon reads the changed
    // record itself.
    CPacketTransmitInfoChanged packet;
    packet.text = messageId;
    if (!session.send(packet))
        return fail(ExitNoDaemon, QStringLiteral("Не удалось отправить уведомление транспорту. ") + consequence);
    // The later check reads the record again, so waiting for the daemon's update gives it time to
    // undo a pause before the result is judged.
    awaitUpdate(session, messageId);
    session.close();
    // The daemon takes back a pause that cannot hold, in the record.
    if (paused && (!COutputMessages::isPaused(folder) || COutputMessages::isSent(folder)))
        return fail(ExitTooLate, QStringLiteral("Передачу сообщения %1 приостановить поздно: оно уже у получателя целиком "
                                                "или передается его последняя часть").arg(messageId));
    printLine(paused ? QStringLiteral("Передача сообщения %1 приостановлена").arg(messageId)
                     : QStringLiteral("Передача сообщения %1 возобновлена").arg(messageId));
    return ExitOk;
}


// The receivers not yet served learn of the deletion through a task, so that a partial
// copy they hold goes too.
int remove(const QString& messageId)
{
    // The deletion task is written before the removal because it is built from the message folder
    // that COutputMessages::remove then deletes. A task error therefore leaves the message in
    // place.
    const QString folder = COutputMessages::find(messageId);
    if (folder.isEmpty())
        return fail(ExitFailed, QStringLiteral("Исходящее сообщение с id %1 не найдено").arg(messageId));
    const CLogLevelScope scope(Global::levelOfPath(folder));
    QString taskPath;
    QString error = CClientTasks::writeDeletionTask(folder, &taskPath);
    if (!error.isEmpty())
        return fail(ExitFailed, error);
    error = COutputMessages::remove(folder);
    if (!error.isEmpty())
        return fail(ExitFailed, error);
    CPacketMessageDeleted deleted;
    deleted.dirType = MessageDirOutput;
    deleted.messageId = messageId;
    CPacketNewTask task;
    task.text = taskPath;
    QList<const CIpcPacket*> notices { &deleted };
    // An empty task path means no deletion task was written. Then only the deletion notice is sent
    // and no task line is printed.
    if (!taskPath.isEmpty()) {
        notices.append(&task);
        printLine(QStringLiteral("Задача удаления для получателей записана в %1").arg(taskPath));
    }
    // The deletion notice goes first and the task second, in one session. If the daemon cannot be
    // reached, the disk work stands and the exit code is 2 or 3.
    return announce(notices, QStringLiteral("Сообщение %1 удалено").arg(messageId),
                    QStringLiteral("Сообщение удалено с диска, транспорт забудет его при следующем запуске"));
}

int input(const QStringList& arguments)
{
    // With no arguments the command lists the incoming messages, and nothing can fail in this
    // form.
    if (arguments.isEmpty()) {
        printLine(CInputMessages::listText());
        return ExitOk;
    }
    const QString action = arguments.first();
    // Exactly an action and an id are accepted: "input show" or "input delete a b" is a usage
    // error. An unknown first word is refused before any lookup.
    if (arguments.size() != 2 || (action != QLatin1String("show") && action != QLatin1String("delete")))
        return fail(ExitUsage, QStringLiteral("Ожидается: input [show ID | delete ID]"));
    const QString& messageId = arguments.at(1);
    const QString folder = CInputMessages::find(messageId);
    if (folder.isEmpty())
        return fail(ExitFailed, QStringLiteral("Входящее сообщение с id %1 не найдено").arg(messageId));
    const CLogLevelScope scope(Global::levelOfPath(folder));
    QString error;
    if (action == QLatin1String("show")) {
        const QString text = CInputMessages::showText(folder, &error);
        if (!error.isEmpty())
            return fail(ExitFailed, error);
        printLine(text);
        return ExitOk;
    }
    // Only delete gets this far. The folder is removed first, and the notice then tells the daemon
    // to forget the message, whose kind of directory is the incoming one.
    error = CInputMessages::remove(folder);
    if (!error.isEmpty())
        return fail(ExitFailed, error);
    CPacketMessageDeleted packet;
    packet.dirType = MessageDirInput;
    packet.messageId = messageId;
    return announce(packet, QStringLiteral("Сообщение %1 удалено").arg(messageId),
                    QStringLiteral("Сообщение удалено с диска, транспорт забудет его при следующем запуске"));
}

// Lists the waiting tasks without removing them, unlike watch. With no task it prints a single
// line saying there is none.
int tasks()
{
    const QStringList paths = CClientTasks::waiting();
    CNoticePrinter printer;
    for (const QString& path : paths)
        printLine(QStringLiteral("%1: %2").arg(path, printer.taskText(path)));
    if (paths.isEmpty())
        printLine(QStringLiteral("Задач от транспорта нет"));
    return ExitOk;
}

int reload(const QString& what)
{
    // Maps each command word to the type of its notice packet. Any word not in the map is refused
    // before a connection is opened.
    static const QMap<QString, qint32> notices {
        { QStringLiteral("abonents"), TransportIpc::AbonentsFileChangedType },
        { QStringLiteral("secrecy"), TransportIpc::SecrecyFileChangedType },
        { QStringLiteral("channels"), TransportIpc::ChannelSettingsChangedType },
        { QStringLiteral("channel-types"), TransportIpc::ChannelEnableSettingsChangedType },
        { QStringLiteral("auto-deletion"), TransportIpc::AutoDeletionSettingsChangedType }
    };
    if (!notices.contains(what))
        return fail(ExitUsage,
                    QStringLiteral("Перечитать можно abonents, secrecy, channels, channel-types или auto-deletion"));
    // Every one of them is a notice without payload.
    const std::unique_ptr<CIpcPacket> notice = CTransportIpcPacketsFactory().create(notices.value(what));
    return announce(*notice, QStringLiteral("Транспорт уведомлен"), QString());
}

// Root brings a tree of an older release to the layout, makes the folders it lacks and
// its IPC key, naming each thing it changed; another account only learns that this
// takes root. *keyMade tells whether the key was made now.
int layOutTree(bool* keyMade)
{
    // For another account, *keyMade is not touched, so the caller's false stands. The result is
    // ExitOk, which lets setup go on with the files that account may write.
    if (::geteuid() != 0) {
        printLine(QStringLiteral("Права доступа дерева установки приводит к раскладке только ormixClient setup "
                                 "от имени root"));
        return ExitOk;
    }
    CInstallationMend mend;
    // CInstallationMend reports three lists after run. Changed things go to stdout, things left
    // alone go to stderr as warnings, and failures, joined one per line, end the whole setup with
    // ExitFailed.
    mend.run();
    for (const QString& line : mend.changed())
        printLine(QStringLiteral("Приведено к раскладке: %1").arg(line));
    for (const QString& line : mend.leftAlone())
        fail(ExitOk, line);
    if (!mend.failures().isEmpty())
        return fail(ExitFailed, mend.failures().join(QLatin1Char('\n')));
    CIpcKey key;
    // The key is read, or created only here, and keyMade tells setup whether this daemon can know
    // it yet.
    const QString noKey = CIpcKey::readOrCreate(&key, keyMade);
    if (!noKey.isEmpty())
        return fail(ExitFailed, noKey);
    // This runs after the mend and the key, so the settings are judged as the mend left them.
    const QString unreadable = InstallationTree::unreadableSettings();
    return unreadable.isEmpty() ? ExitOk : fail(ExitFailed, unreadable);
}

// A dedicated line takes only the abonent whose line record names its port: a port no
// record names takes no one, and the operator hears it.
void noteUnnamedLines(const CAbonentDirectory& directory)
{
    // The active ports of the dedicated-line channel that no abonent's line record names are
    // printed, each with the command that would assign it.
    for (const QString& port : directory.unnamedLines(CClientSettings::activePorts(CAbonentDirectory::LineChannel)))
        printLine(QStringLiteral("Выделенный канал: порт %1 не задан ни одному абоненту, соединения по нему не принимаются "
                                 "(ormixClient abonent line ИМЯ %1)")
                      .arg(port));
}

// On a station of several levels an abonent without a key is whoever calls from its
// address: setup names them. One reached through a transit goes on the transit's link
// and needs no key of its own.
void adviseKeys()
{
    // Any error from loading the directory or reading the keys ends the check with a single line.
    // Key reading can fail for lack of rights, and the cleared map then keeps no partial result.
    CAbonentDirectory directory;
    QHash<QString, QByteArray> keys;
    QString error = directory.load();
    if (error.isEmpty() && !CAbonentKeys::read(&keys, &error))
        keys.clear();
    if (!error.isEmpty()) {
        printLine(QStringLiteral("Ключи абонентов не проверены: %1").arg(error));
        return;
    }
    noteUnnamedLines(directory);
    QStringList keyless;
    // Keys are stored under the filtered form of a name, so the lookup filters each direct
    // abonent's name. Abonents reached through a transit are not in this list.
    for (const QString& name : directory.directAbonentNames()) {
        if (!keys.contains(Global::filteredName(name)))
            keyless.append(name);
    }
    if (!keyless.isEmpty())
        printLine(QStringLiteral("Абоненты без ключа не подтверждаются ключом, их принимают по адресу или линии: %1. "
                                 "На станции нескольких уровней задайте ключи: ormixClient abonent key ИМЯ --new ФАЙЛ")
                      .arg(keyless.join(QStringLiteral(", "))));
}

// A fresh installation gets one secrecy level and an abonent list that names this
// workstation, so that the daemon works at once; what is there stays, unless a new own
// name or IPC port is given.
int setup(const QString& ownName, const QString& ipcPort)
{
    // The port must parse as an integer from 1025 to 65535. For example, "80" or "abc" is refused
    // before anything is touched, while an empty value leaves port at 0, which means no change.
    int port = 0;
    if (!ipcPort.isEmpty()) {
        bool ok = false;
        port = ipcPort.toInt(&ok);
        if (!ok || port < 1025 || port > 65535)
            return fail(ExitUsage, QStringLiteral("Порт IPC должен быть от 1025 до 65535"));
    }
    bool keyMade = false;
    // A failed layout ends setup with its exit code, and nothing below is written.
    const int laidOut = layOutTree(&keyMade);
    if (laidOut != ExitOk)
        return laidOut;
    // A daemon that runs listens on the port it started with.
    const int runningPort = CClientSession::settingsPort();
    const QString secrecyPath = Global::secrecyFilePath();
    // The secrecy file is written only when it is missing, and then with a single level. An
    // existing file is never replaced here.
    const bool levelsMissing = !QFileInfo::exists(secrecyPath);
    if (levelsMissing) {
        CSecrecyModel levels;
        levels.fromList({ QStringLiteral("Несекретно") });
        const QString error = levels.save();
        if (!error.isEmpty())
            return fail(ExitFailed, error);
        printLine(QStringLiteral("Записан %1: один уровень секретности").arg(secrecyPath));
    }
    const QString abonentsPath = Global::abonentsFilePath();
    bool abonentsSaved = false;
    // The abonent list is written when it is missing or when --name is given. Without --name, the
    // machine's host name becomes the own name.
    if (!QFileInfo::exists(abonentsPath) || !ownName.isEmpty()) {
        const QString name = ownName.isEmpty() ? QSysInfo::machineHostName() : ownName;
        CAbonentDirectory directory;
        QString error = directory.load();
        if (!error.isEmpty())
            return fail(ExitFailed, error);
        // A name the directory rejects is a usage error, returned before the save, so the file
        // stays as it was.
        error = directory.setOwnName(name);
        if (!error.isEmpty())
            return fail(ExitUsage, error);
        // save reports through abonentsSaved whether it wrote; that flag later decides which
        // notice goes.
        error = directory.save(&abonentsSaved);
        if (!error.isEmpty())
            return fail(ExitFailed, error);
        printLine(QStringLiteral("Записан %1: собственное имя '%2'").arg(abonentsPath, name));
    }
    // The new port is only written into settings.ini. No notice follows for it, because a running
    // daemon keeps listening on its old port.
    if (port != 0) {
        CSettings settings;
        settings.setValue(QStringLiteral("Ports/transportIpc"), port);
        printLine(QStringLiteral("Порт IPC транспорта: %1 (транспорт займет его при следующем запуске)").arg(port));
    }
    printLine(QStringLiteral("Настройки: %1").arg(Global::settingsDir().absolutePath()));
    // Group advice and key advice are for root only. The number of levels passed is capped at
    // Global::SecrecyLevelCount, and key advice appears only when there is more than one level.
    if (::geteuid() == 0) {
        CSecrecyModel levels;
        levels.load();
        for (const QString& line : InstallationTree::groupAdvice(qMin(levels.count(), int(Global::SecrecyLevelCount))))
            printLine(line);
        if (levels.count() > 1)
            adviseKeys();
    }
    // When neither file was written, there is nothing to tell the daemon; this also covers a run
    // that changed only the port.
    if (!levelsMissing && !abonentsSaved)
        return ExitOk;
    // No daemon knows a key made just now: what answers on the port is another tree's.
    if (keyMade)
        return fail(ExitNoDaemon, QStringLiteral("Транспорт этого дерева еще не запускался. Транспорт прочтет настройки при "
                                                 "первом запуске"));
    // Either notice makes the daemon read every settings file anew.
    const CPacketAbonentsFileChanged abonentsNotice;
    const CPacketSecrecyFileChanged levelsNotice;
    // The cast gives both branches of the conditional one type, a reference to the common base.
    // The abonents notice is chosen when the abonent list was written, and the levels notice
    // otherwise.
    return announce(abonentsSaved ? static_cast<const CIpcPacket&>(abonentsNotice) : levelsNotice,
                    QStringLiteral("Транспорт уведомлен"),
                    QStringLiteral("Транспорт прочтет настройки при следующем запуске"), runningPort);
}

// The abonent's record for a channel type from the command's words, checked as the
// abonent settings panels check it.
QString channelRecord(CAbonentDirectory::ChannelType type, const QStringList& words, QByteArray* record)
{
    // For each channel type, the record is built before its check, and the caller stores it only
    // when the returned text is empty. A word count the form does not allow is refused with the
    // expected form.
    if (type == CAbonentDirectory::IpChannel) {
        AbonentIpSettings ip;
        ip.port = CClientSettings::ipChannelPort(); // a new abonent is offered this channel's own port
        ip.address = words.value(0);
        bool ok = true;
        if (words.size() > 1)
            ip.port = words.at(1).toInt(&ok);
        if (!ok || words.size() > 2)
            return QStringLiteral("Ожидается: ip ИМЯ АДРЕС [ПОРТ]");
        *record = ip.toByteArray();
        return ip.check();
    }
    if (type == CAbonentDirectory::ModemChannel) {
        AbonentComSettings modem;
        // The first word is the number and every further word is a COM port. check is told whether
        // the modem channel has any active port at all.
        modem.number = words.value(0);
        modem.ports = words.mid(1);
        *record = modem.toByteArray();
        return modem.check(!CClientSettings::activePorts(CAbonentDirectory::ModemChannel).isEmpty());
    }
    // The line channel takes exactly one word, the port, so "line A" with no port reaches check
    // with an empty port.
    AbonentDedicatedSettings line;
    line.port = words.value(0);
    if (words.size() > 1)
        return QStringLiteral("Ожидается: line ИМЯ ПОРТ");
    *record = line.toByteArray();
    QString error = line.check();
    // Before the channel has a settings file no port is known, and any is taken.
    if (error.isEmpty() && QFileInfo::exists(Global::channelDedicatedFilePath())
        && !CClientSettings::activePorts(CAbonentDirectory::LineChannel).contains(line.port))
        error = QStringLiteral("COM порт %1 не включен в настройках выделенного канала").arg(line.port);
    return error;
}

// What the relay keeps of an abonent by name (CAbonentRecords) follows an edit of the
// directory: a new abonent starts with nothing an earlier one of its name left, a
// renamed one has its records under the new name before the directory says it, and
// the old name's go once it no longer does. Each step names what it moved.
struct RecordsFollow
{
    // Nothing covers actions that do not touch the records, such as channel and transit edits and
    // every group edit.
    enum Step { Nothing, NewAbonent, Rename, Removal };

    QString before() const;
    QString after() const;

    // name is the abonent as the command gave it; newName is set only for a rename.
    Step step = Nothing;
    QString name;
    QString newName;
};

// records is a set of CAbonentRecords flags reported by forget or carry. One line is printed for
// each kind of record that was actually moved or removed.
void recordsLines(int records, const QString& keyText, const QString& releaseText)
{
    if (records & CAbonentRecords::Key)
        printLine(keyText);
    if (records & CAbonentRecords::Release)
        printLine(releaseText);
}

// Runs before the directory is saved. A new abonent first loses whatever its name still held, and
// a rename carries the records to the new name. An error here stops the edit, which is why it is
// prefixed with "directory not changed".
QString RecordsFollow::before() const
{
    int records = 0;
    QString error;
    if (step == NewAbonent) {
        error = CAbonentRecords::forget(Global::filteredName(name), &records);
        recordsLines(records, QStringLiteral("Ключ, оставшийся от прежнего абонента %1, удален").arg(name),
                     QStringLiteral("Запись о версии программы, оставшаяся от прежнего абонента %1, удалена").arg(name));
    } else if (step == Rename) {
        error = CAbonentRecords::carry(Global::filteredName(name), Global::filteredName(newName), &records);
        recordsLines(records, QStringLiteral("Ключ абонента %1 перенесен к абоненту %2").arg(name, newName),
                     QStringLiteral("Запись о версии программы абонента %1 перенесена к абоненту %2").arg(name, newName));
    }
    return error.isEmpty() ? error : QStringLiteral("Справочник не изменен: %1").arg(error);
}

// Runs after the save, for a rename or a removal only, and forgets the old name's records. The
// lines are printed only for a removal, since a rename's lines were printed by carry.
QString RecordsFollow::after() const
{
    if (step != Rename && step != Removal)
        return QString();
    int records = 0;
    const QString error = CAbonentRecords::forget(Global::filteredName(name), &records);
    if (step == Removal)
        recordsLines(records, QStringLiteral("Ключ абонента %1 удален вместе с абонентом").arg(name),
                     QStringLiteral("Запись о версии программы абонента %1 удалена вместе с абонентом").arg(name));
    if (error.isEmpty())
        return error;
    // By this point the directory is saved. The error only warns that stale records remain under
    // the old name and that adding an abonent of that name clears them.
    return QStringLiteral("Записи транспорта о прежнем абоненте %1 (ключ, версия программы) не удалены: %2. Новый абонент "
                          "этого имени их не получит: ormixClient abonent add удаляет их")
        .arg(name, error);
}

// Called only after the directory edit has succeeded; any other action gets step Nothing.
RecordsFollow recordsFollow(const QString& action, const QString& name, const QStringList& arguments)
{
    RecordsFollow follow;
    follow.name = name;
    if (action == QLatin1String("add")) {
        follow.step = RecordsFollow::NewAbonent;
    } else if (action == QLatin1String("remove")) {
        follow.step = RecordsFollow::Removal;
    } else if (action == QLatin1String("rename") && Global::filteredName(arguments.value(0)) != Global::filteredName(name)) {
        follow.step = RecordsFollow::Rename;
        follow.newName = arguments.value(0);
    }
    return follow;
}

// One edit of the abonent directory (abonent ... or group ...); notice 4 once
// "abonents.conf" or "groups.conf" is written.
int editDirectory(const QString& command, QStringList arguments)
{
    // The first two words are taken off as action and name, and arguments keeps the rest. Then
    // come load, one edit in memory, the records step, the save and the notice, in that order, so
    // a rejected edit writes nothing.
    const QString action = arguments.isEmpty() ? QString() : arguments.takeFirst();
    const QString name = arguments.isEmpty() ? QString() : arguments.takeFirst();
    CAbonentDirectory directory;
    QString error = directory.load();
    if (!error.isEmpty())
        return fail(ExitFailed, error);
    // An action that is itself a channel word (ip, modem or line) sets the channel record. Any
    // other word gives NoChannel and falls to the branches after it.
    const CAbonentDirectory::ChannelType type = CAbonentDirectory::channelType(action);
    const bool abonent = command == QLatin1String("abonent");
    // The branches are tried in order, each with its own argument count. For example, "abonent add
    // A T" adds A through transit T, while "abonent add A T U" matches no branch and gets the
    // unknown-action error.
    if (name.isEmpty())
        error = QStringLiteral("Не указано имя; см. ormixClient --help");
    else if (abonent && action == QLatin1String("add") && arguments.size() <= 1)
        error = directory.addAbonent(name, arguments.value(0));
    else if (abonent && action == QLatin1String("remove") && arguments.isEmpty())
        error = directory.removeAbonent(name);
    else if (abonent && action == QLatin1String("rename") && arguments.size() == 1)
        error = directory.renameAbonent(name, arguments.first());
    else if (abonent && action == QLatin1String("transit") && arguments.size() == 1)
        error = directory.setTransit(name, arguments.first() == QLatin1String("-") ? QString() : arguments.first());
    else if (abonent && type != CAbonentDirectory::NoChannel && !arguments.isEmpty()) {
        QByteArray record;
        error = channelRecord(type, arguments, &record);
        if (error.isEmpty())
            error = directory.setChannel(name, type, record);
    } else if (abonent && action == QLatin1String("channel") && arguments.size() == 2) {
        const CAbonentDirectory::ChannelType channel = CAbonentDirectory::channelType(arguments.at(0));
        const QString& state = arguments.at(1);
        if (channel == CAbonentDirectory::NoChannel)
            error = QStringLiteral("Тип канала: ip, modem или line");
        else if (state == QLatin1String("remove"))
            error = directory.removeChannel(name, channel);
        else if (state == QLatin1String("on") || state == QLatin1String("off"))
            error = directory.enableChannel(name, channel, state == QLatin1String("on"));
        else
            error = QStringLiteral("Ожидается on, off или remove");
    } else if (abonent && action == QLatin1String("order") && !arguments.isEmpty()) {
        // Every word must name a channel type, so "order A ip x" is refused before orderChannels
        // runs.
        QList<CAbonentDirectory::ChannelType> types;
        for (const QString& word : arguments)
            types.append(CAbonentDirectory::channelType(word));
        error = types.contains(CAbonentDirectory::NoChannel) ? QStringLiteral("Тип канала: ip, modem или line")
                                                             : directory.orderChannels(name, types);
    } else if (!abonent && action == QLatin1String("add"))
        error = directory.addGroup(name, arguments);
    else if (!abonent && action == QLatin1String("remove") && arguments.isEmpty())
        error = directory.removeGroup(name);
    else if (!abonent && action == QLatin1String("join") && !arguments.isEmpty())
        error = directory.addMembers(name, arguments);
    else if (!abonent && action == QLatin1String("leave") && !arguments.isEmpty())
        error = directory.removeMembers(name, arguments);
    else
        error = QStringLiteral("Неизвестное действие '%1 %2'; см. ormixClient --help").arg(command, action);
    if (!error.isEmpty())
        return fail(ExitUsage, error);
    // Only abonent edits move records, and group edits get an empty RecordsFollow. before() runs
    // first so that a renamed abonent's records are under its new name before the saved directory
    // uses it.
    const RecordsFollow follow = abonent ? recordsFollow(action, name, arguments) : RecordsFollow();
    error = follow.before();
    if (!error.isEmpty())
        return fail(ExitFailed, error);
    bool saved = false;
    error = directory.save(&saved);
    if (!error.isEmpty())
        return fail(ExitFailed, error);
    printLine(QStringLiteral("Справочник абонентов сохранен"));
    // after() runs whether or not save wrote, and its error is kept until the notice has been
    // tried.
    const QString recordsError = follow.after();
    // A notice goes only when save reports a write. Its failure code wins over a records error,
    // and with no records error its result is returned as it is.
    if (saved) {
        const int announced = announce(CPacketAbonentsFileChanged(), QStringLiteral("Транспорт уведомлен"),
                                       QStringLiteral("Транспорт прочтет справочник при следующем запуске"));
        if (announced != ExitOk || recordsError.isEmpty())
            return announced;
    }
    return recordsError.isEmpty() ? ExitOk : fail(ExitFailed, recordsError);
}

// Only root reads the keys. For other accounts the directory text gets a null map and the reason,
// so it can show that keys exist without their values.
int listDirectory()
{
    CAbonentDirectory directory;
    const QString error = directory.load();
    if (!error.isEmpty())
        return fail(ExitFailed, error);
    QHash<QString, QByteArray> keys;
    QString keysError;
    // The keys are root's and the relay's: an operator is told only that.
    if (geteuid() != 0)
        keysError = QStringLiteral("их видит только root");
    const bool keysRead = keysError.isEmpty() && CAbonentKeys::read(&keys, &keysError);
    printLine(directory.text(keysRead ? &keys : nullptr, keysError, COutputMessages::keyRefusals()));
    noteUnnamedLines(directory);
    return ExitOk;
}

// abonent key NAME --new FILE | FILE | --remove: root's alone; the relay reads the key at
// the abonent's next connection.
int abonentKey(const QCommandLineParser& parser, const QStringList& arguments)
{
    // The key commands refuse every account but root before any argument is looked at.
    if (geteuid() != 0)
        return fail(ExitFailed, QStringLiteral("Ключи абонентов задает только root"));
    const QString name = arguments.value(0);
    const QString how = arguments.value(1);
    // Three forms are told apart by the options and the word count. "A --new F" means made, "A
    // --remove" means removed, and "A F" with neither option reads F. --new wins over --remove,
    // and any other mix is refused.
    const bool made = parser.isSet(QStringLiteral("new")) && arguments.size() == 1;
    const bool removed = parser.isSet(QStringLiteral("remove")) && !made && arguments.size() == 1;
    const QString newFile = parser.value(QStringLiteral("new"));
    if (!made && !removed && (arguments.size() != 2 || parser.isSet(QStringLiteral("new")) || parser.isSet(QStringLiteral("remove"))))
        return fail(ExitUsage, QStringLiteral("Ожидается: abonent key ИМЯ --new ФАЙЛ | ФАЙЛ | --remove"));
    CAbonentDirectory directory;
    QString error = directory.load();
    // The abonent must already be in the directory; hasAbonent returns the reason when it is not.
    if (error.isEmpty())
        error = directory.hasAbonent(name);
    if (!error.isEmpty())
        return fail(ExitUsage, error);
    QByteArray key;
    if (made) {
        key = CAbonentKeys::newKey();
        // The key goes to the relay only after it has been written to the file for the other side,
        // because a failed write skips the set below.
        error = CarriedKeyFile::write(newFile, key);
    } else if (!removed) {
        QByteArray text;
        // The file is read with a limit of 4096 bytes. A read error is a usage error, since it
        // concerns the named file.
        error = CarriedKeyFile::read(how, 4096, &text);
        if (!error.isEmpty())
            return fail(ExitUsage, error);
        // An empty result means the text held no key of an accepted length.
        key = CAbonentKeys::keyFromFileText(text);
        if (key.isEmpty())
            return fail(ExitUsage, QStringLiteral("В файле %1 нет ключа (%2..%3 байт шестнадцатеричными цифрами)")
                                       .arg(how)
                                       .arg(int(CAbonentKeys::KeyBytes))
                                       .arg(int(CAbonentKeys::MaxKeyBytes)));
    }
    // For a removal, key is still empty when it reaches set.
    if (error.isEmpty())
        error = CAbonentKeys::set(Global::filteredName(name), key);
    if (!error.isEmpty())
        return fail(ExitFailed, error);
    if (removed)
        printLine(QStringLiteral("Ключ абонента %1 удален: со следующего соединения абонент не подтверждается ключом").arg(name));
    else if (made)
        printLine(QStringLiteral("Ключ абонента %1 задан и записан в %2: передайте файл root абонента %1 "
                                 "(ormixClient abonent key СВОЕ_ИМЯ %2) и удалите его")
                      .arg(name, newFile));
    else
        printLine(QStringLiteral("Ключ абонента %1 задан: действует со следующего соединения").arg(name));
    // A relay that holds back its calls to the abonent for a key it could not confirm
    // calls it again at once.
    return announce(CPacketAbonentsFileChanged(), QStringLiteral("Транспорт уведомлен"),
                    QStringLiteral("Ключ действует со следующего соединения"));
}

using SettingsCommand = CClientSettings::Outcome (*)(const QStringList&);

// Shows or changes one settings file; after a change the daemon gets the notice.
int settingsCommand(SettingsCommand command, const QStringList& arguments, const CIpcPacket& notice)
{
    // Refused means the arguments were wrong and nothing was written. Failed means the file could
    // not be read or written. Shown means the text only displays the settings. Any other outcome
    // is a written change, followed by the notice.
    const CClientSettings::Outcome outcome = command(arguments);
    if (outcome.kind == CClientSettings::Outcome::Refused)
        return fail(ExitUsage, outcome.text);
    if (outcome.kind == CClientSettings::Outcome::Failed)
        return fail(ExitFailed, outcome.text);
    printLine(outcome.text);
    if (outcome.kind == CClientSettings::Outcome::Shown)
        return ExitOk;
    return announce(notice, QStringLiteral("Транспорт уведомлен"),
                    QStringLiteral("Транспорт прочтет настройки при следующем запуске"));
}

// The commands that write the settings folder; their forms without arguments only show.
bool changesSettings(const QString& command, const QStringList& arguments)
{
    // main uses this to ask settingsRefusal before the command runs. setup, abonent and group
    // always count, even forms that only fail or key forms. For channel, "channel ip" only shows
    // while "channel ip port 5" writes, and the other commands write once they have any argument.
    if (command == QLatin1String("setup") || command == QLatin1String("abonent") || command == QLatin1String("group"))
        return true;
    if (command == QLatin1String("channel"))
        return arguments.size() > 1;
    return !arguments.isEmpty()
        && (command == QLatin1String("channel-types") || command == QLatin1String("secrecy")
            || command == QLatin1String("auto-deletion"));
}

// The command section of the help. It is kept in step by hand with the dispatch at the end of
// main.
const char Description[] =
    "Консольный клиент транспорта ormixRelay.\n"
    "\n"
    "Команды:\n"
    "  send --to ИМЯ[,ИМЯ...] [--secrecy L] [--priority low|normal|high] [--title ТЕМА] ФАЙЛ...\n"
    "                          записать исходящее сообщение и уведомить транспорт\n"
    "  watch [--allow-auto-delete]\n"
    "                          показывать уведомления транспорта до его остановки\n"
    "  status ID               статусы и ход передачи исходящего сообщения (удаленного - по журналу)\n"
    "  channels                таблица каналов транспорта\n"
    "  stop                    остановить транспорт\n"
    "  reload abonents|secrecy|channels|channel-types|auto-deletion\n"
    "                          сообщить транспорту об изменении настроек\n"
    "  pause ID, resume ID     приостановить или возобновить передачу сообщения, еще не переданного\n"
    "                          всем получателям\n"
    "  delete ID               удалить исходящее сообщение; еще не обслуженным получателям\n"
    "                          уходит задача удаления\n"
    "  input [show ID | delete ID]\n"
    "                          входящие сообщения: список, одно сообщение, удаление\n"
    "  tasks                   задачи транспорта, ожидающие в toInterface (watch показывает\n"
    "                          и удаляет их)\n"
    "  setup [--name ИМЯ] [--ipc-port ПОРТ]\n"
    "                          записать недостающие secrecy.conf (один уровень) и abonents.conf\n"
    "                          (имя этой машины или ИМЯ); порт IPC транспорта в settings.ini\n"
    "\n"
    "Справочник абонентов (после записи abonents.conf транспорт уведомляется):\n"
    "  abonents                показать собственное имя, абонентов с их каналами и группы\n"
    "  abonent add ИМЯ [ТРАНЗИТ]       новый абонент, напрямую или через транзитного\n"
    "  abonent remove ИМЯ\n"
    "  abonent rename ИМЯ НОВОЕ_ИМЯ\n"
    "  abonent transit ИМЯ ТРАНЗИТ|-   вызывать через транзитного абонента или напрямую (-)\n"
    "  abonent ip ИМЯ АДРЕС [ПОРТ]     адрес IP-канала (порт по умолчанию - свой порт канала)\n"
    "  abonent modem ИМЯ НОМЕР [ПОРТ...]  номер и COM порты коммутируемого канала\n"
    "  abonent line ИМЯ ПОРТ           COM порт выделенного канала\n"
    "  abonent channel ИМЯ ip|modem|line on|off|remove\n"
    "  abonent order ИМЯ ip|modem|line...  порядок, в котором пробуются каналы абонента\n"
    "  abonent key ИМЯ --new ФАЙЛ | ФАЙЛ | --remove\n"
    "                          (root) новый ключ абонента, записанный и в ФАЙЛ для root абонента;\n"
    "                          ключ из ФАЙЛа; удалить ключ. Абонент с ключом подтверждает его\n"
    "                          при каждом соединении\n"
    "  group add ГРУППА [ИМЯ...], group remove ГРУППА\n"
    "  group join ГРУППА ИМЯ..., group leave ГРУППА ИМЯ...\n"
    "\n"
    "Настройки (без аргументов - показать; после записи транспорт уведомляется):\n"
    "  channel ip [port N] [max-channels N] [block-size КБ] [check-online on|off]\n"
    "                          (показывает и свои IPv4 адреса)\n"
    "  channel modem [block-size БАЙТ]\n"
    "  channel line [block-size БАЙТ] [keep-connection on|off]\n"
    "  channel modem|line port ПОРТ remove\n"
    "  channel modem|line port ПОРТ [active on|off] [speed БИТ/С] [flow none|hardware|software]\n"
    "                          [data-bits 5..8] [parity none|even|odd|space|mark] [stop-bits 1|1.5|2]\n"
    "                          [init СТРОКА]: добавить или изменить COM порт канала\n"
    "  channel-types [ip|modem|line on|off]...\n"
    "  secrecy [ИМЯ_УРОВНЯ_0 [ИМЯ_УРОВНЯ_1 ...]]\n"
    "  auto-deletion [off | on СТАТУС[,СТАТУС...]]";

// What each exit code tells the operator; --help lists them all.
const struct
{
    // The code and its meaning, which helpText prints as UTF-8 under the exit-code heading.
    ExitCode code;
    const char* meaning;
} ExitCodes[] = {
    { ExitOk, "успех" },
    { ExitUsage, "неверные аргументы, неизвестный получатель, нет файла, пауза уже переданного сообщения: ничего "
                 "не записано" },
    { ExitNoDaemon, "транспорт недоступен; работа на диске выполнена" },
    { ExitRefused, "транспорт отклонил подключение: другой ключ IPC или версия протокола" },
    { ExitFailed, "не удалось прочитать или записать данные (файл назван), id сообщения не найден или нет "
                  "действительного ключа IPC (его делает только ormixClient setup от имени root)" },
    { ExitTooLate, "pause опоздала: сообщение уже целиком у получателей или передается его последняя часть; "
                   "передача идет без паузы" },
};

// The help in the program's own words; the parser's own is in English.
QString helpText(const QList<QCommandLineOption>& options)
{
    // Each option name gets "-" when it is one letter and "--" otherwise, followed by its value
    // name. Descriptions align at column 26, and a left part of 26 characters or more puts its
    // description on the next line, indented 26. For example, "  -h, --help" is 12 characters, so
    // it is padded to 26.
    QStringList lines { QStringLiteral("Использование: ormixClient [параметры] команда [аргументы...]"), QString(),
                        QString::fromUtf8(Description), QString(), QStringLiteral("Параметры:") };
    for (const QCommandLineOption& option : options) {
        QStringList names;
        for (const QString& name : option.names())
            names.append((name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name);
        QString left = QStringLiteral("  ") + names.join(QStringLiteral(", "));
        if (!option.valueName().isEmpty())
            left += QLatin1Char(' ') + option.valueName();
        lines.append(left.size() < 26 ? left.leftJustified(26) + option.description()
                                       : left + QStringLiteral("\n") + QString(26, QLatin1Char(' ')) + option.description());
    }
    // Each exit code is printed as its number and its meaning, two spaces apart, in table order.
    lines << QString() << QStringLiteral("Коды завершения:");
    for (const auto& exit : ExitCodes)
        lines.append(QStringLiteral("  %1  %2").arg(int(exit.code)).arg(QString::fromUtf8(exit.meaning)));
    return lines.join(QLatin1Char('\n'));
}

} // namespace

int main(int argc, char* argv[])
{
    // The time-zone fix runs before QCoreApplication is built, so the application starts with it
    // in place.
    Platform::fixLocalTimeZone();
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ormixClient"));
    QCommandLineParser parser;
    // Only priority has a default, "normal". The key options new and remove have their meaning
    // only for abonent key, and the parser accepts them with any command.
    const QList<QCommandLineOption> options {
        { { QStringLiteral("h"), QStringLiteral("help") }, QStringLiteral("Показать эту справку.") },
        { QStringLiteral("root"), QStringLiteral("Каталог установки (по умолчанию родитель каталога программы)."),
          QStringLiteral("КАТАЛОГ") },
        { QStringLiteral("to"), QStringLiteral("Получатели из справочника абонентов, через запятую."),
          QStringLiteral("ИМЕНА") },
        { QStringLiteral("secrecy"), QStringLiteral("Уровень секретности 0..3 (по умолчанию уровень пользователя)."),
          QStringLiteral("L") },
        { QStringLiteral("priority"), QStringLiteral("Приоритет: low, normal или high."), QStringLiteral("P"),
          QStringLiteral("normal") },
        { QStringLiteral("title"), QStringLiteral("Тема сообщения."), QStringLiteral("ТЕМА") },
        { QStringLiteral("name"), QStringLiteral("Собственное имя рабочего места (setup)."), QStringLiteral("ИМЯ") },
        { QStringLiteral("ipc-port"), QStringLiteral("Порт IPC транспорта (setup)."), QStringLiteral("ПОРТ") },
        { QStringLiteral("new"), QStringLiteral("Новый ключ абонента, записываемый и в файл (abonent key)."),
          QStringLiteral("ФАЙЛ") },
        { QStringLiteral("remove"), QStringLiteral("Удалить ключ абонента (abonent key).") },
        { QStringLiteral("allow-auto-delete"),
          QStringLiteral("Разрешать автоматическое удаление сообщений (watch; по умолчанию запрещать).") },
    };
    parser.addOptions(options);
    // The parser's own words are English: an option it does not know, or one that
    // takes a value given none, are the two it refuses.
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(ExitUsage, parser.unknownOptionNames().isEmpty()
                                   ? QStringLiteral("Параметру не задано значение (см. ormixClient --help)")
                                   : QStringLiteral("Неизвестный параметр %1%2 (см. ormixClient --help)")
                                         .arg(parser.unknownOptionNames().first().size() == 1 ? "-" : "--")
                                         .arg(parser.unknownOptionNames().first()));
    if (parser.isSet(QStringLiteral("help"))) {
        printLine(helpText(options));
        return ExitOk;
    }
    // --root must name an existing directory that passes notATree. The program then works as
    // though it were installed in that tree's bin folder, so every later path comes from that
    // tree.
    if (parser.isSet(QStringLiteral("root"))) {
        const QDir root(parser.value(QStringLiteral("root")));
        if (!root.exists())
            return fail(ExitUsage, QStringLiteral("Каталог установки %1 не найден").arg(root.path()));
        const QString notATree = InstallationTree::notATree(root);
        if (!notATree.isEmpty())
            return fail(ExitUsage, notATree);
        // The installation of another tree, as if the program were in its bin/.
        Global::setApplicationDirOverride(root.absoluteFilePath(QStringLiteral("bin")));
    }
    QStringList arguments = parser.positionalArguments();
    const QString command = arguments.isEmpty() ? QString() : arguments.takeFirst();
    // setup is what mends a tree whose settings cannot be read: whatever was planted
    // there must not keep the tree in its older layout.
    const bool settingUp = command == QLatin1String("setup");
    // setup skips the settings check and the key read, because it is the command that mends them;
    // every other command stops here with ExitFailed.
    const QString unreadable = settingUp ? QString() : InstallationTree::unreadableSettings();
    if (!unreadable.isEmpty())
        return fail(ExitFailed, unreadable);
    // Only setup makes the key: one made behind a running daemon's back shuts every
    // client out of it. Without a valid one nothing runs, and nothing is written, not
    // even a default into settings.ini.
    CIpcKey key;
    const QString noKey = settingUp ? QString() : CIpcKey::read(&key);
    if (!noKey.isEmpty())
        return fail(ExitFailed, noKey);
    // Called only after the tree, the settings and the key have passed; for setup, only the tree
    // has been checked.
    Global::startFoundation();

    // Whether a command writes is decided from its word and its remaining arguments. Only those
    // that write must pass settingsRefusal.
    const QString refusal = changesSettings(command, arguments) ? InstallationTree::settingsRefusal() : QString();
    if (!refusal.isEmpty())
        return fail(ExitFailed, refusal);
    // The key every connection of this process proves itself with, read again (a
    // group of this account's may have kept it out), never made.
    QString noSharedKey;
    if (!settingUp && !CIpcKey::sharedReadOnly(&noSharedKey))
        return fail(ExitFailed, noSharedKey);
    // Returns the only argument, or empty when there are none or several. A command taking one id
    // therefore falls to the final usage error for "status a b".
    const auto oneArgument = [&arguments]() { return arguments.size() == 1 ? arguments.first() : QString(); };
    if (command == QLatin1String("send"))
        return send(parser, arguments);
    if (command == QLatin1String("watch") && arguments.isEmpty())
        return watch(parser.isSet(QStringLiteral("allow-auto-delete")));
    if (command == QLatin1String("setup") && arguments.isEmpty())
        return setup(parser.value(QStringLiteral("name")), parser.value(QStringLiteral("ipc-port")));
    if (command == QLatin1String("abonents") && arguments.isEmpty())
        return listDirectory();
    // abonent key is matched before the general directory edit, which would otherwise take "key"
    // as its action.
    if (command == QLatin1String("abonent") && arguments.value(0) == QLatin1String("key"))
        return abonentKey(parser, arguments.mid(1));
    if (command == QLatin1String("abonent") || command == QLatin1String("group"))
        return editDirectory(command, arguments);
    // The first word after channel picks the settings file, and the rest goes to it. An unknown
    // word matches none of these and falls to the final error.
    if (command == QLatin1String("channel") && arguments.value(0) == QLatin1String("ip"))
        return settingsCommand(CClientSettings::ipChannel, arguments.mid(1), CPacketChannelSettingsChanged());
    if (command == QLatin1String("channel") && arguments.value(0) == QLatin1String("modem"))
        return settingsCommand(CClientSettings::modemChannel, arguments.mid(1), CPacketChannelSettingsChanged());
    if (command == QLatin1String("channel") && arguments.value(0) == QLatin1String("line"))
        return settingsCommand(CClientSettings::lineChannel, arguments.mid(1), CPacketChannelSettingsChanged());
    if (command == QLatin1String("channel-types"))
        return settingsCommand(CClientSettings::channelTypes, arguments, CPacketChannelEnableSettingsChanged());
    if (command == QLatin1String("secrecy"))
        return settingsCommand(CClientSettings::secrecy, arguments, CPacketSecrecyFileChanged());
    if (command == QLatin1String("auto-deletion"))
        return settingsCommand(CClientSettings::autoDeletion, arguments, CPacketAutoDeletionSettingsChanged());
    if (command == QLatin1String("channels") && arguments.isEmpty())
        return channels();
    if (command == QLatin1String("stop") && arguments.isEmpty())
        return announce(CPacketStopTransport(), QStringLiteral("Транспорту отправлен сигнал остановки"), QString());
    if (command == QLatin1String("reload") && !oneArgument().isEmpty())
        return reload(oneArgument());
    if (command == QLatin1String("status") && !oneArgument().isEmpty())
        return status(oneArgument());
    if ((command == QLatin1String("pause") || command == QLatin1String("resume")) && !oneArgument().isEmpty())
        return pause(oneArgument(), command == QLatin1String("pause"));
    if (command == QLatin1String("delete") && !oneArgument().isEmpty())
        return remove(oneArgument());
    if (command == QLatin1String("input"))
        return input(arguments);
    if (command == QLatin1String("tasks") && arguments.isEmpty())
        return tasks();
    // The error echoes every argument after the program name, joined by spaces, so the operator
    // sees the whole command that was refused.
    return fail(ExitUsage, command.isEmpty() ? QStringLiteral("Не указана команда; см. ormixClient --help")
                                             : QStringLiteral("Неизвестная команда или ее аргументы: %1; см. "
                                                              "ormixClient --help")
                                                   .arg(QCoreApplication::arguments().mid(1).join(' ')));
}
