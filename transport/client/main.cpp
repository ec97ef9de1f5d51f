// ormixClient: the console client of the transport daemon. It writes outgoing
// messages into the store and announces them, watches the daemon's notices, shows a
// message's statuses, and tells the daemon of changed settings, paused, resumed or
// deleted messages, or that it must stop.
#include "cabonentsmodel.h"
#include "cclientsession.h"
#include "cnoticeprinter.h"
#include "coutgoingmessage.h"
#include "coutputmessages.h"
#include "csecrecymodel.h"
#include "ctransportipcpackets.h"
#include "ctransportipcpacketsfactory.h"
#include "globalfiles.h"
#include "globalpaths.h"
#include "messagestore.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QSysInfo>
#include <QTextStream>

#include <cstdio>

namespace {

// Exit codes of the program, also listed in the help text.
enum ExitCode {
    ExitOk = 0,
    ExitUsage = 1,    // a wrong command, option, receiver or file: nothing was done
    ExitNoDaemon = 2, // the daemon is not reachable (the work on disk is done)
    ExitRefused = 3,  // the daemon refused the connection: another key or version
    ExitFailed = 4    // a record could not be read or written
};

// Milliseconds watch waits per read; a slice that ends with nothing read just starts the next one.
const int ReadSlice = 1000;

// A new UTF-8 stream per line, flushed at once, so every line reaches stdout before the program
// goes on or exits.
void printLine(const QString& text)
{
    QTextStream out(stdout);
    out.setCodec("UTF-8");
    out << text << '\n';
    out.flush();
}

// Writes to stderr with the program prefix and returns code unchanged, so callers can return
// fail(...). send uses it with ExitOk to print a warning without ending.
int fail(int code, const QString& text)
{
    QTextStream err(stderr);
    err.setCodec("UTF-8");
    err << "ormixClient: " << text << '\n';
    return code;
}

// NotReachable and TimedOut give 2; every other result gives 3. The consequence follows the result
// text after '. '.
int sessionFailure(CTransportIpcClient::Result result, const QString& consequence = QString())
{
    const int code = result == CTransportIpcClient::NotReachable || result == CTransportIpcClient::TimedOut
                         ? ExitNoDaemon
                         : ExitRefused;
    QString text = CTransportIpcClient::resultText(result);
    if (!consequence.isEmpty())
        text += QStringLiteral(". ") + consequence;
    return fail(code, text);
}

// Tells the daemon of work already done on disk.
int announce(const CIpcPacket& packet, const QString& done, const QString& consequence)
{
    CClientSession session;
    const CTransportIpcClient::Result result = session.open();
    if (result != CTransportIpcClient::Ok)
        return sessionFailure(result, consequence);
    if (!session.send(packet))
        return fail(ExitNoDaemon, QStringLiteral("Не удалось отправить уведомление транспорту. ") + consequence);
    session.close();
    if (!done.isEmpty())
        printLine(done);
    return ExitOk;
}

// An unknown word sets *ok false and yields normal. The option's default is 'normal', so leaving
// it out is valid.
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

int send(const QCommandLineParser& parser, const QStringList& files)
{
    COutgoingMessage message;
    // Names are split on commas, empty parts skipped, then trimmed: '--to a, b,,' gives a and b.
    for (const QString& name : parser.value(QStringLiteral("to")).split(QLatin1Char(','), Qt::SkipEmptyParts))
        message.receivers.append(name.trimmed());
    message.files = files;
    message.title = parser.value(QStringLiteral("title"));
    bool ok = true;
    message.priority = priorityOf(parser.value(QStringLiteral("priority")), &ok);
    if (!ok)
        return fail(ExitUsage, QStringLiteral("Приоритет может быть low, normal или high"));
    // ok is reused here. Without --secrecy it keeps the value from the priority check; with a
    // non-number, the secrecy becomes -1 and the verdict is left to check().
    message.secrecy = parser.isSet(QStringLiteral("secrecy")) ? parser.value(QStringLiteral("secrecy")).toInt(&ok)
                                                               : Global::currentSecrecyLevel();
    if (!ok)
        message.secrecy = -1;
    if (files.isEmpty())
        return fail(ExitUsage, QStringLiteral("Не указан ни один файл"));

    // check() runs before write, so a message it refuses leaves nothing on disk and exits 1.
    QString error = message.check();
    if (!error.isEmpty())
        return fail(ExitUsage, error);
    QString warning;
    error = message.write(&warning);
    if (!error.isEmpty())
        return fail(ExitFailed, error);
    printLine(QStringLiteral("Сообщение %1 записано в %2").arg(message.messageId(), message.folder()));
    if (!warning.isEmpty())
        fail(ExitOk, warning);

    // From here the message exists on disk. If the daemon cannot be told, the exit is 2 or 3 and
    // the message stays written.
    CPacketNewMessage packet;
    packet.dirType = MessageDirOutput;
    packet.dirPath = message.folder();
    return announce(packet, QStringLiteral("Транспорт уведомлен о новом сообщении"),
                    QStringLiteral("Транспорт найдет сообщение при следующем запуске"));
}

// Runs until the daemon sends its stopping notice or the connection fails; read time-outs only
// restart the wait.
int watch(bool allowAutoDelete)
{
    CClientSession session;
    const CTransportIpcClient::Result opened = session.open();
    if (opened != CTransportIpcClient::Ok)
        return sessionFailure(opened);
    printLine(QStringLiteral("Подключено к транспорту"));
    for (;;) {
        CTransportIpcClient::Result result = CTransportIpcClient::Ok;
        const CIpcPacket* packet = session.client().read(ReadSlice, &result);
        // A null packet comes with the reason in result. NotReachable here means the connection
        // dropped after it had been open.
        if (!packet) {
            if (result == CTransportIpcClient::TimedOut)
                continue;
            if (result == CTransportIpcClient::NotReachable)
                return fail(ExitNoDaemon, QStringLiteral("Соединение с транспортом потеряно"));
            return sessionFailure(result);
        }
        const QString text = CNoticePrinter::text(*packet);
        // Auto-deletion requests are answered at once with the --allow-auto-delete choice. The
        // send result is not checked, and the loop goes on without the stopping test.
        if (packet->type() == TransportIpc::AutoDeletionRequestType) {
            CPacketAutoDeletionResponse response;
            // The cast is backed by the type check above.
            response.messageId = static_cast<const CPacketAutoDeletionRequest*>(packet)->text;
            response.canDelete = allowAutoDelete;
            session.send(response);
            printLine(text + (allowAutoDelete ? QStringLiteral(": разрешено") : QStringLiteral(": запрещено")));
            continue;
        }
        // Packets for which the printer gives no text are passed over silently.
        if (!text.isEmpty())
            printLine(text);
        if (packet->type() == TransportIpc::StoppingType)
            return ExitOk;
    }
}

int channels()
{
    CClientSession session;
    const CTransportIpcClient::Result opened = session.open();
    if (opened != CTransportIpcClient::Ok)
        return sessionFailure(opened);
    session.client().read(0); // what came with the hello
    session.send(CPacketChannelsStateRequest());
    // Other packets are skipped. Each read waits up to Timeout again, so the limit applies per
    // packet, not in total. A time-out means the table never came and exits 4; other failures go
    // through sessionFailure.
    for (;;) {
        CTransportIpcClient::Result result = CTransportIpcClient::Ok;
        const CIpcPacket* packet = session.client().read(CClientSession::Timeout, &result);
        if (!packet)
            return result == CTransportIpcClient::TimedOut
                       ? fail(ExitFailed, QStringLiteral("Транспорт не прислал таблицу каналов"))
                       : sessionFailure(result);
        if (packet->type() == TransportIpc::ChannelsStateType) {
            printLine(CNoticePrinter::text(*packet));
            return ExitOk;
        }
    }
}

// Read-only: the daemon is not contacted.
int status(const QString& messageId)
{
    const QString folder = COutputMessages::find(messageId);
    if (folder.isEmpty())
        return fail(ExitFailed, QStringLiteral("Исходящее сообщение с id %1 не найдено").arg(messageId));
    QString error;
    const QString text = COutputMessages::statusText(folder, &error);
    if (!error.isEmpty())
        return fail(ExitFailed, error);
    printLine(text);
    return ExitOk;
}

// The pause flag is changed on disk before the daemon is told, so an exit of 2 or 3 still leaves
// the message paused or resumed on disk.
int pause(const QString& messageId, bool paused)
{
    const QString folder = COutputMessages::find(messageId);
    if (folder.isEmpty())
        return fail(ExitFailed, QStringLiteral("Исходящее сообщение с id %1 не найдено").arg(messageId));
    const QString error = COutputMessages::setPaused(folder, paused);
    if (!error.isEmpty())
        return fail(ExitFailed, error);
    CPacketTransmitInfoChanged packet;
    packet.text = messageId;
    return announce(packet,
                    paused ? QStringLiteral("Передача сообщения %1 приостановлена").arg(messageId)
                           : QStringLiteral("Передача сообщения %1 возобновлена").arg(messageId),
                    QStringLiteral("Изменение вступит в силу при следующем запуске транспорта"));
}

// The folder is deleted first; the notice only lets a running daemon forget the message.
int remove(const QString& messageId)
{
    const QString folder = COutputMessages::find(messageId);
    if (folder.isEmpty())
        return fail(ExitFailed, QStringLiteral("Исходящее сообщение с id %1 не найдено").arg(messageId));
    const QString error = COutputMessages::remove(folder);
    if (!error.isEmpty())
        return fail(ExitFailed, error);
    CPacketMessageDeleted packet;
    packet.dirType = MessageDirOutput;
    packet.messageId = messageId;
    return announce(packet, QStringLiteral("Сообщение %1 удалено").arg(messageId),
                    QStringLiteral("Сообщение удалено с диска, транспорт забудет его при следующем запуске"));
}

// Maps the word to a notice type and lets the packet factory build it. A word not in the map exits
// 1 before any connection is made.
int reload(const QString& what)
{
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

// A fresh installation gets one secrecy level and an abonent list that names this
// workstation, so that the daemon works at once; what is there stays.
int setup()
{
    const QString secrecyPath = Global::secrecyFilePath();
    if (!QFileInfo::exists(secrecyPath)) {
        CSecrecyModel levels;
        levels.fromList({ QStringLiteral("Несекретно") });
        const QString error = levels.save();
        if (!error.isEmpty())
            return fail(ExitFailed, error);
        printLine(QStringLiteral("Записан %1: один уровень секретности").arg(secrecyPath));
    }
    const QString abonentsPath = Global::abonentsFilePath();
    if (!QFileInfo::exists(abonentsPath)) {
        CAbonentsModel directory;
        // The host name becomes the own name in the abonent list.
        directory.setOwnName(QSysInfo::machineHostName());
        const QString error = directory.saveAbonents();
        if (!error.isEmpty())
            return fail(ExitFailed, error);
        printLine(QStringLiteral("Записан %1: собственное имя '%2'").arg(abonentsPath, directory.ownName()));
    }
    printLine(QStringLiteral("Настройки: %1").arg(Global::settingsDir().absolutePath()));
    return ExitOk;
}

// The help text that --help shows before the options.
const char Description[] =
    "Консольный клиент транспорта ormixRelay.\n"
    "\n"
    "Команды:\n"
    "  send --to ИМЯ[,ИМЯ...] [--secrecy L] [--priority low|normal|high] [--title ТЕМА] ФАЙЛ...\n"
    "                          записать исходящее сообщение и уведомить транспорт\n"
    "  watch [--allow-auto-delete]\n"
    "                          показывать уведомления транспорта до его остановки\n"
    "  status ID               статусы и ход передачи исходящего сообщения\n"
    "  channels                таблица каналов транспорта\n"
    "  stop                    остановить транспорт\n"
    "  reload abonents|secrecy|channels|channel-types|auto-deletion\n"
    "                          сообщить транспорту об изменении настроек\n"
    "  pause ID, resume ID     приостановить или возобновить передачу сообщения\n"
    "  delete ID               удалить исходящее сообщение\n"
    "  setup                   записать недостающие secrecy.conf (один уровень) и abonents.conf\n"
    "                          (имя этой машины)\n"
    "\n"
    "Коды завершения: 0 успех, 1 неверные аргументы, получатель или файл (ничего не сделано),\n"
    "2 транспорт недоступен (работа на диске выполнена), 3 транспорт отклонил подключение\n"
    "(другой ключ IPC или версия), 4 не удалось прочитать или записать данные.";

} // namespace

// Parses the options, applies --root, then dispatches on the first positional argument. send takes
// any number of file arguments; watch, setup, channels and stop take none; reload, status, pause,
// resume and delete take exactly one. Any other combination exits 1.
int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ormixClient"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(Description));
    parser.addHelpOption();
    parser.addOptions({
        { QStringLiteral("root"), QStringLiteral("Каталог установки (по умолчанию родитель каталога программы)."),
          QStringLiteral("DIR") },
        { QStringLiteral("to"), QStringLiteral("Получатели из справочника абонентов, через запятую."),
          QStringLiteral("NAMES") },
        { QStringLiteral("secrecy"), QStringLiteral("Уровень секретности 0..3 (по умолчанию уровень пользователя)."),
          QStringLiteral("L") },
        { QStringLiteral("priority"), QStringLiteral("Приоритет: low, normal или high."), QStringLiteral("P"),
          QStringLiteral("normal") },
        { QStringLiteral("title"), QStringLiteral("Тема сообщения."), QStringLiteral("T") },
        { QStringLiteral("allow-auto-delete"),
          QStringLiteral("Разрешать автоматическое удаление сообщений (watch; по умолчанию запрещать).") },
    });
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("Команда (см. выше)."));
    parser.addPositionalArgument(QStringLiteral("arguments"), QStringLiteral("Аргументы команды."),
                                 QStringLiteral("[arguments...]"));
    // parse is used rather than process, so a bad option goes through fail with exit 1 instead of
    // the parser's own exit.
    if (!parser.parse(QCoreApplication::arguments()))
        return fail(ExitUsage, parser.errorText());
    if (parser.isSet(QStringLiteral("help"))) {
        printLine(parser.helpText());
        return ExitOk;
    }
    // --root /srv/inst makes /srv/inst/bin the program folder; a root that does not exist exits 1
    // before any command runs.
    if (parser.isSet(QStringLiteral("root"))) {
        const QDir root(parser.value(QStringLiteral("root")));
        if (!root.exists())
            return fail(ExitUsage, QStringLiteral("Каталог установки %1 не найден").arg(root.path()));
        // The installation of another tree, as if the program were in its bin/.
        Global::setApplicationDirOverride(root.absoluteFilePath(QStringLiteral("bin")));
    }

    QStringList arguments = parser.positionalArguments();
    // takeFirst leaves only the command's own arguments in arguments.
    const QString command = arguments.isEmpty() ? QString() : arguments.takeFirst();
    // Gives an empty string unless exactly one argument is left, so 'status a b' or a bare
    // 'status' falls through to the unknown-command error.
    const auto oneArgument = [&arguments]() { return arguments.size() == 1 ? arguments.first() : QString(); };
    if (command == QLatin1String("send"))
        return send(parser, arguments);
    if (command == QLatin1String("watch") && arguments.isEmpty())
        return watch(parser.isSet(QStringLiteral("allow-auto-delete")));
    if (command == QLatin1String("setup") && arguments.isEmpty())
        return setup();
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
    // The error echoes every argument after the program name, so the user sees what was not
    // understood.
    return fail(ExitUsage, command.isEmpty() ? QStringLiteral("Не указана команда; см. ormixClient --help")
                                             : QStringLiteral("Неизвестная команда или ее аргументы: %1; см. "
                                                              "ormixClient --help")
                                                   .arg(QCoreApplication::arguments().mid(1).join(' ')));
}
