/*
 * Runs the console's settings commands. Each loads its record, and a missing file keeps the
 * defaults. It applies the "key value" arguments through setters that write straight into the
 * record's fields, checks the finished record, and only then saves it with Global::safeSaving;
 * last, it renders the values as text. The modem and dedicated-line channels share one template
 * that edits either the channel's own fields or one COM port. The device that port or the IP
 * channel would take is checked against loadUsedDevices, which reads all three channel files.
 */
#include "cclientsettings.h"

#include "cabonentdirectory.h"
#include "cautodeletionmessages.h"
#include "cchannelenablesettings.h"
#include "cchanneluseddevices.h"
#include "channelcomsettings.h"
#include "channeldedicatedsettings.h"
#include "channelipsettings.h"
#include "channelsettingsfile.h"
#include "cmessagestatusmodel.h"
#include "csecrecymodel.h"
#include "globalfiles.h"
#include "globallevels.h"
#include "globalpaths.h"
#include "ownip4addresses.h"

#include <QFileInfo>
#include <QMap>

#include <algorithm>
#include <functional>

namespace {

QString onOff(bool on)
{
    return on ? QStringLiteral("on") : QStringLiteral("off");
}

// Only the exact lowercase words pass; any other word returns false and leaves *on untouched.
bool readOnOff(const QString& word, bool* on)
{
    if (word != QLatin1String("on") && word != QLatin1String("off"))
        return false;
    *on = word == QLatin1String("on");
    return true;
}

// A record read from its settings file; a missing file leaves the defaults.
template<class Record>
QString readRecord(const QString& path, Record* record)
{
    // readChannelSettingsFile reports either a read error or, through exists, that the file is
    // missing. Both return before parsing, and the missing case returns an empty reason so the
    // defaults stay. A parse error is prefixed with the path.
    QByteArray bytes;
    bool exists = false;
    const QString error = readChannelSettingsFile(path, &bytes, &exists);
    if (!error.isEmpty() || !exists)
        return error;
    const QString recordError = record->fromByteArray(bytes);
    return recordError.isEmpty() ? QString() : QStringLiteral("%1: %2").arg(path, recordError);
}

template<class Record>
QStringList activePortsOf(const Record& record)
{
    // Only ports flagged active are listed, in the record's order; inactive ones claim no device.
    QStringList ports;
    for (const auto& port : record.ports) {
        if (port.active)
            ports.append(port.port);
    }
    return ports;
}

// Pairs "key value" applied by the setter for the key; a wrong key or value refuses.
QString applyPairs(const QStringList& arguments, const QMap<QString, std::function<bool(const QString&)>>& setters,
                   const QString& keys)
{
    // An odd count refuses before anything changes. Otherwise the pairs apply left to right, and
    // the first unknown key or bad value stops, with earlier pairs already written into the
    // caller's record; callers then return without saving it. E.g. "speed 9600 flow bogus" sets
    // the speed, then refuses on flow.
    if (arguments.size() % 2 != 0)
        return QStringLiteral("Ожидаются пары 'параметр значение': %1").arg(keys);
    for (int i = 0; i < arguments.size(); i += 2) {
        // A missing key gives an empty std::function, which tests false.
        const auto setter = setters.value(arguments.at(i));
        if (!setter)
            return QStringLiteral("Неизвестный параметр '%1'; допустимы %2").arg(arguments.at(i), keys);
        if (!setter(arguments.at(i + 1)))
            return QStringLiteral("Неверное значение '%1' параметра %2").arg(arguments.at(i + 1), arguments.at(i));
    }
    return QString();
}

std::function<bool(const QString&)> intSetter(int* field)
{
    // The field changes only when the whole text parses as an int; ranges are left to the record's
    // check, which runs after all pairs.
    return [field](const QString& value) {
        bool ok = false;
        const int number = value.toInt(&ok);
        if (ok)
            *field = number;
        return ok;
    };
}

std::function<bool(const QString&)> boolSetter(bool* field)
{
    return [field](const QString& value) { return readOnOff(value, field); };
}

// A value chosen by its word: the word's place in words is the value's in values.
std::function<bool(const QString&)> wordSetter(const QStringList& words, const QList<int>& values, int* field)
{
    // The lists are captured by copy, but field must outlive the setter. E.g. words {"a","b"} with
    // values {5,7}: "b" stores 7, while "c" refuses and leaves the field as it was.
    return [words, values, field](const QString& word) {
        const int index = words.indexOf(word);
        if (index < 0)
            return false;
        *field = values.at(index);
        return true;
    };
}

QString wordOf(const QStringList& words, const QList<int>& values, int value)
{
    // The reverse lookup for display: a value absent from values prints as its plain number
    // instead of failing.
    const int index = values.indexOf(value);
    return index < 0 ? QString::number(value) : words.at(index);
}

QStringList numberWords(const QList<int>& values)
{
    // Lets numeric lists go through wordSetter; matching is on the exact text, so "9600" matches
    // 9600 but "09600" refuses.
    QStringList words;
    for (int value : values)
        words.append(QString::number(value));
    return words;
}

QList<int> valuesFrom(int first, int last)
{
    // Both ends are included: valuesFrom(5, 8) gives 5, 6, 7, 8, and first above last gives an
    // empty list.
    QList<int> values;
    for (int value = first; value <= last; ++value)
        values.append(value);
    return values;
}

// The port dialog's lists as the console names them, in the record's order.
const QStringList FlowWords { QStringLiteral("none"), QStringLiteral("hardware"), QStringLiteral("software") };
const QStringList ParityWords { QStringLiteral("none"), QStringLiteral("even"), QStringLiteral("odd"),
                                QStringLiteral("space"), QStringLiteral("mark") };
const QStringList StopBitsWords { QStringLiteral("1"), QStringLiteral("1.5"), QStringLiteral("2") };
const QList<int> FlowValues = valuesFrom(0, ComPortSettings::FlowControlCount - 1);
const QList<int> DataBitsValues = valuesFrom(ComPortSettings::MinDataBits, ComPortSettings::MaxDataBits);

QMap<QString, std::function<bool(const QString&)>> portSetters(ComPortSettings* port)
{
    // Every setter writes into *port, so the map must not outlive it; editSerialChannel passes its
    // working copy. "init" takes any text, empty included, and is never refused here.
    return { { QStringLiteral("active"), boolSetter(&port->active) },
             { QStringLiteral("speed"),
               wordSetter(numberWords(ComPortSettings::baudRates()), ComPortSettings::baudRates(), &port->baudRate) },
             { QStringLiteral("flow"), wordSetter(FlowWords, FlowValues, &port->flowControl) },
             { QStringLiteral("data-bits"), wordSetter(numberWords(DataBitsValues), DataBitsValues, &port->dataBits) },
             { QStringLiteral("parity"), wordSetter(ParityWords, ComPortSettings::parities(), &port->parity) },
             { QStringLiteral("stop-bits"), wordSetter(StopBitsWords, ComPortSettings::stopBitsValues(), &port->stopBits) },
             { QStringLiteral("init"), [port](const QString& value) {
                  port->initString = value;
                  return true;
              } } };
}

QString portText(const ComPortSettings& port)
{
    // Speed and data bits print as numbers; flow, parity and stop bits turn back into their words
    // through wordOf.
    return QStringLiteral("  %1: active %2, speed %3, flow %4, data-bits %5, parity %6, stop-bits %7, init '%8'")
        .arg(port.port, onOff(port.active))
        .arg(port.baudRate)
        .arg(wordOf(FlowWords, FlowValues, port.flowControl))
        .arg(port.dataBits)
        .arg(wordOf(ParityWords, ComPortSettings::parities(), port.parity),
             wordOf(StopBitsWords, ComPortSettings::stopBitsValues(), port.stopBits), port.initString);
}

// The record's own keys, besides its ports, and how they show.
QMap<QString, std::function<bool(const QString&)>> channelSetters(ChannelComSettings* record)
{
    // Picked by the record's type in editSerialChannel; the modem record has only block-size as
    // its own key.
    return { { QStringLiteral("block-size"), intSetter(&record->blockSize) } };
}

QMap<QString, std::function<bool(const QString&)>> channelSetters(ChannelDedicatedSettings* record)
{
    return { { QStringLiteral("block-size"), intSetter(&record->blockSize) },
             { QStringLiteral("keep-connection"), boolSetter(&record->keepConnection) } };
}

QString channelFieldsText(const ChannelComSettings& record)
{
    return QStringLiteral("block-size %1").arg(record.blockSize);
}

QString channelFieldsText(const ChannelDedicatedSettings& record)
{
    return QStringLiteral("block-size %1, keep-connection %2").arg(record.blockSize).arg(onOff(record.keepConnection));
}

using Outcome = CClientSettings::Outcome;

Outcome refused(const QString& reason)
{
    return { Outcome::Refused, reason };
}

Outcome failed(const QString& reason)
{
    return { Outcome::Failed, reason };
}

Outcome shown(const QString& text, bool written)
{
    // written is true only for a command that came with arguments and got through to its save.
    return { written ? Outcome::Written : Outcome::Shown, text };
}

// One edit of a serial channel's record: its own fields, or one port added, changed or
// removed; a port made active must be free of the other channels. Empty when the edit
// is valid, else why not.
template<class Record>
QString editSerialChannel(int channelType, const QStringList& arguments, const CChannelUsedDevices& devices,
                          Record* record)
{
    // arguments is never empty here, since serialChannel only edits when some were given. Anything
    // not led by "port" is the channel's own pairs, and the block size is checked once they have
    // all applied.
    if (arguments.first() != QLatin1String("port")) {
        const auto setters = channelSetters(record);
        const QString error = applyPairs(arguments, setters, QStringList(setters.keys()).join(QStringLiteral(", ")));
        return error.isEmpty() ? ComSettingsStream::checkBlockSize(record->blockSize) : error;
    }
    // Empty when only "port" was given; then pairs is empty too, and the port is only checked and
    // kept.
    const QString name = arguments.value(1);
    const QStringList pairs = arguments.mid(2);
    const auto found = std::find_if(record->ports.begin(), record->ports.end(),
                                    [&name](const ComPortSettings& port) { return port.port == name; });
    // Removal takes exactly the one word after the name; "remove" with anything else goes through
    // applyPairs and is refused there as an unknown key or an odd count.
    if (pairs == QStringList { QStringLiteral("remove") }) {
        if (found == record->ports.end())
            return QStringLiteral("COM порт '%1' не настроен в канале").arg(name);
        record->ports.erase(found);
        return QString();
    }
    // A new name starts from ComPortSettings::offered, a known one from its current entry. Edits
    // go to this copy, so a refused edit leaves the record untouched.
    ComPortSettings port = found == record->ports.end() ? ComPortSettings::offered(name) : *found;
    const auto setters = portSetters(&port);
    QString error = applyPairs(pairs, setters, QStringList(setters.keys()).join(QStringLiteral(", ")));
    // The check sees the finished port and whether another channel claims its device name.
    if (error.isEmpty())
        error = port.check(false, devices.isUsedElsewhere(channelType, port.port));
    if (!error.isEmpty())
        return error;
    // Stored only once valid: appended when new, otherwise replacing the found entry in its place.
    if (found == record->ports.end())
        record->ports.append(port);
    else
        *found = port;
    return QString();
}

template<class Record>
Outcome serialChannel(int channelType, const QString& path, const QString& caption, const QStringList& arguments)
{
    // Read, optional edit, save, then show. Read and save errors are Failed, a bad edit is
    // Refused, and in either case nothing is written.
    Record record;
    QString error = readRecord(path, &record);
    if (!error.isEmpty())
        return failed(error);
    if (!arguments.isEmpty()) {
        // Only a port must be free of the other channels.
        CChannelUsedDevices devices;
        // Other edits skip the other channels' files, so a damaged file of another channel cannot
        // block a block-size change.
        if (arguments.first() == QLatin1String("port"))
            error = CClientSettings::loadUsedDevices(&devices);
        if (!error.isEmpty())
            return failed(error);
        error = editSerialChannel(channelType, arguments, devices, &record);
        if (!error.isEmpty())
            return refused(error);
        // Runs only with arguments; with none, the command just shows the file's contents or the
        // defaults.
        error = Global::safeSaving(path, record.toByteArray());
        if (!error.isEmpty())
            return failed(error);
    }
    // The text shows the record as it now stands, e.g. "Caption (path): block-size N", then one
    // indented line per port.
    QStringList lines { QStringLiteral("%1 (%2): %3").arg(caption, path, channelFieldsText(record)) };
    for (const ComPortSettings& port : record.ports)
        lines.append(portText(port));
    if (record.ports.isEmpty())
        lines.append(QStringLiteral("  COM портов нет"));
    return shown(lines.join(QLatin1Char('\n')), !arguments.isEmpty());
}

} // namespace

QString CClientSettings::loadUsedDevices(CChannelUsedDevices* devices)
{
    // All three files are read while the list is built, before the first error in file order is
    // returned; nothing is added then. The IP device is claimed only when its file exists, so
    // defaults claim nothing, and COM ports are claimed only when active.
    devices->clear();
    ChannelIpSettings ip;
    ChannelComSettings modem;
    ChannelDedicatedSettings line;
    for (const QString& error : { readRecord(Global::channelIpFilePath(), &ip),
                                  readRecord(Global::channelComFilePath(), &modem),
                                  readRecord(Global::channelDedicatedFilePath(), &line) }) {
        if (!error.isEmpty())
            return error;
    }
    if (QFileInfo::exists(Global::channelIpFilePath()))
        devices->add(CAbonentDirectory::IpChannel, ip.device());
    for (const QString& port : activePortsOf(modem))
        devices->add(CAbonentDirectory::ModemChannel, port);
    for (const QString& port : activePortsOf(line))
        devices->add(CAbonentDirectory::LineChannel, port);
    return QString();
}

QStringList CClientSettings::activePorts(int channelType)
{
    // A read error gives an empty list rather than a reason; any other channel type, IP included,
    // gives none.
    ChannelComSettings modem;
    ChannelDedicatedSettings line;
    if (channelType == CAbonentDirectory::ModemChannel && readRecord(Global::channelComFilePath(), &modem).isEmpty())
        return activePortsOf(modem);
    if (channelType == CAbonentDirectory::LineChannel && readRecord(Global::channelDedicatedFilePath(), &line).isEmpty())
        return activePortsOf(line);
    return QStringList();
}

int CClientSettings::ipChannelPort()
{
    // The parsed values replace the defaults only when reading succeeded, so a failed parse never
    // yields a half-read port.
    ChannelIpSettings settings;
    ChannelIpSettings read;
    if (readRecord(Global::channelIpFilePath(), &read).isEmpty())
        settings = read;
    return settings.port;
}

Outcome CClientSettings::modemChannel(const QStringList& arguments)
{
    return serialChannel<ChannelComSettings>(CAbonentDirectory::ModemChannel, Global::channelComFilePath(),
                                             QStringLiteral("Коммутируемый канал"), arguments);
}

Outcome CClientSettings::lineChannel(const QStringList& arguments)
{
    return serialChannel<ChannelDedicatedSettings>(CAbonentDirectory::LineChannel, Global::channelDedicatedFilePath(),
                                                   QStringLiteral("Выделенный канал"), arguments);
}

Outcome CClientSettings::ipChannel(const QStringList& arguments)
{
    ChannelIpSettings settings;
    QString error = readRecord(Global::channelIpFilePath(), &settings);
    if (!error.isEmpty())
        return failed(error);
    if (!arguments.isEmpty()) {
        // Pairs apply first, so a bad argument refuses before any other file is read.
        error = applyPairs(arguments,
                           { { QStringLiteral("port"), intSetter(&settings.port) },
                             { QStringLiteral("max-channels"), intSetter(&settings.maxChannels) },
                             { QStringLiteral("block-size"), intSetter(&settings.blockSizeKb) },
                             { QStringLiteral("check-online"), boolSetter(&settings.checkOnline) } },
                           QStringLiteral("port, max-channels, block-size, check-online"));
        if (!error.isEmpty())
            return refused(error);
        // The devices come from the files as they are on disk, with the IP file still holding its
        // values from before this edit.
        CChannelUsedDevices devices;
        error = loadUsedDevices(&devices);
        if (!error.isEmpty())
            return failed(error);
        error = settings.check(devices.isUsedElsewhere(CAbonentDirectory::IpChannel, settings.device()));
        if (!error.isEmpty())
            return refused(error);
        error = Global::safeSaving(Global::channelIpFilePath(), settings.toByteArray());
        if (!error.isEmpty())
            return failed(error);
    }
    QStringList lines { QStringLiteral("IP-канал (%1): port %2, max-channels %3, block-size %4, check-online %5")
                            .arg(Global::channelIpFilePath())
                            .arg(settings.port)
                            .arg(settings.maxChannels)
                            .arg(settings.blockSizeKb)
                            .arg(onOff(settings.checkOnline)) };
    // What abonents may give as this workstation's address.
    for (const OwnIp4Interface& own : ownIp4Addresses())
        lines.append(QStringLiteral("  %1: %2").arg(own.name, own.addresses.join(QStringLiteral(", "))));
    return shown(lines.join(QLatin1Char('\n')), !arguments.isEmpty());
}

Outcome CClientSettings::channelTypes(const QStringList& arguments)
{
    CChannelEnableSettings settings;
    QString error = settings.load();
    if (!error.isEmpty())
        return failed(error);
    if (!arguments.isEmpty()) {
        // Each pair is applied as soon as it is checked, but a bad pair refuses before the save,
        // dropping the whole command. A type named twice keeps its last value.
        if (arguments.size() % 2 != 0)
            return refused(QStringLiteral("Ожидаются пары 'ip|modem|line on|off'"));
        for (int i = 0; i < arguments.size(); i += 2) {
            const int type = CAbonentDirectory::channelType(arguments.at(i));
            bool on = false;
            if (type == CAbonentDirectory::NoChannel || !readOnOff(arguments.at(i + 1), &on))
                return refused(QStringLiteral("Ожидаются пары 'ip|modem|line on|off', а не '%1 %2'")
                                   .arg(arguments.at(i), arguments.at(i + 1)));
            settings.setEnabled(type, on);
        }
        error = settings.save();
        if (!error.isEmpty())
            return failed(error);
    }
    QStringList lines;
    for (int type : { CAbonentDirectory::IpChannel, CAbonentDirectory::ModemChannel, CAbonentDirectory::LineChannel })
        lines.append(QStringLiteral("%1 %2").arg(CAbonentDirectory::channelWord(type), onOff(settings.isEnabled(type))));
    return shown(QStringLiteral("Каналы: ") + lines.join(QStringLiteral(", ")), !arguments.isEmpty());
}

Outcome CClientSettings::secrecy(const QStringList& arguments)
{
    CSecrecyModel levels;
    if (!arguments.isEmpty()) {
        // All names are checked before fromList, so a refusal writes nothing; the given names, in
        // order, become the levels from 0 up.
        if (arguments.size() > Global::SecrecyLevelCount)
            return refused(QStringLiteral("Уровней секретности может быть не больше %1").arg(Global::SecrecyLevelCount));
        for (const QString& name : arguments) {
            if (name.trimmed().isEmpty())
                return refused(QStringLiteral("Имя уровня секретности не может быть пустым"));
        }
        levels.fromList(arguments);
        const QString error = levels.save();
        if (!error.isEmpty())
            return failed(error);
    } else if (QFileInfo::exists(Global::secrecyFilePath())) {
        // An absent file is not read, so the command shows that no levels are set instead of
        // failing.
        const QString error = levels.load();
        if (!error.isEmpty())
            return failed(error);
    }
    QStringList lines { QStringLiteral("Уровни секретности:") };
    for (int level = 0; level < levels.count(); ++level)
        lines.append(QStringLiteral("  %1 %2").arg(level).arg(levels.name(level)));
    if (levels.count() == 0)
        lines.append(QStringLiteral("  не заданы"));
    return shown(lines.join(QLatin1Char('\n')), !arguments.isEmpty());
}

Outcome CClientSettings::autoDeletion(const QStringList& arguments)
{
    CAutoDeletionMessages settings;
    QString error = settings.load();
    if (!error.isEmpty())
        return failed(error);
    const QString usage = QStringLiteral("Ожидается off или on СТАТУС[,СТАТУС...] (номера статусов 1..%1)")
                              .arg(int(CMessageStatusModel::DeadlineExceeded));
    if (!arguments.isEmpty()) {
        // The accepted forms are exactly "off", or "on" with one comma-separated list; "on" alone
        // or with extra words refuses.
        const bool on = arguments.first() == QLatin1String("on");
        if (arguments != QStringList { QStringLiteral("off") } && !(on && arguments.size() == 2))
            return refused(usage);
        QMap<int, bool> statuses;
        // For "off" the loop runs over nothing, so an empty status map is saved along with the
        // flag.
        for (const QString& word : on ? arguments.at(1).split(QLatin1Char(',')) : QStringList()) {
            bool ok = false;
            const int status = word.toInt(&ok);
            // Each number must lie from Created to DeadlineExceeded inclusive; a repeated number
            // sets the same key again and is listed once.
            if (!ok || status < CMessageStatusModel::Created || status > CMessageStatusModel::DeadlineExceeded)
                return refused(usage);
            statuses.insert(status, true);
        }
        settings.setOutputEnabled(on);
        settings.setOutputStatuses(statuses);
        error = settings.save();
        if (!error.isEmpty())
            return failed(error);
    }
    QStringList names;
    // Only statuses mapped to true are listed, in ascending number, since QMap orders its keys.
    for (auto it = settings.outputStatuses().begin(); it != settings.outputStatuses().end(); ++it) {
        if (it.value())
            names.append(QStringLiteral("%1 %2").arg(it.key()).arg(
                CMessageStatusModel::statusName(CMessageStatusModel::Status(it.key()))));
    }
    return shown(settings.outputEnabled()
                     ? QStringLiteral("Автоудаление исходящих: on, при статусах: %1").arg(names.join(QStringLiteral(", ")))
                     : QStringLiteral("Автоудаление исходящих: off"),
                 !arguments.isEmpty());
}
