/*
 * Handles the client's settings commands for the IP channel, the enabled channel types, the
 * secrecy levels and the auto-deletion of outgoing messages. Each command loads its record; with
 * no arguments it only reports it. With arguments it parses them, refuses on the first bad one,
 * saves, and sets *changed only after a successful save. Every method returns an error text, empty
 * on success, and writes its report into *text. loadUsedDevices collects the devices the three
 * channel kinds occupy, so an IP change can be checked against devices used elsewhere.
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
#include "globalpaths.h"

#include <QFileInfo>
#include <QMap>

#include <functional>

namespace {

// Upper bound on how many level names secrecy() accepts in one call.
const int MaxSecrecyLevels = 4;

QString onOff(bool on)
{
    return on ? QStringLiteral("on") : QStringLiteral("off");
}

// Only the exact lowercase words are accepted; on refusal *on is left as it was.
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
    QByteArray bytes;
    bool exists = false;
    const QString error = readChannelSettingsFile(path, &bytes, &exists);
    if (!error.isEmpty() || !exists)
        return error;
    // A read error is returned unchanged, while a parse error is prefixed with the path, as in
    // 'path: reason'.
    const QString recordError = record->fromByteArray(bytes);
    return recordError.isEmpty() ? QString() : QStringLiteral("%1: %2").arg(path, recordError);
}

// Record must offer ports whose entries have active and port fields; inactive ports are not added.
template<class Record>
void addActivePorts(const Record& record, int channelType, CChannelUsedDevices* devices)
{
    for (const auto& port : record.ports) {
        if (port.active)
            devices->add(channelType, port.port);
    }
}

// Pairs "key value" applied by the setter for the key; a wrong key or value refuses.
QString applyPairs(const QStringList& arguments, const QMap<QString, std::function<bool(const QString&)>>& setters,
                   const QString& keys)
{
    // An odd count is refused before any setter runs, so 'port 9000 block-size' changes nothing.
    if (arguments.size() % 2 != 0)
        return QStringLiteral("Ожидаются пары 'параметр значение': %1").arg(keys);
    // Setters write the record's fields directly and in order. For 'port 9000 max-channels x',
    // port is already 9000 when the refusal comes, and the caller then returns without saving. A
    // repeated key ends with its last value.
    for (int i = 0; i < arguments.size(); i += 2) {
        const auto setter = setters.value(arguments.at(i));
        if (!setter)
            return QStringLiteral("Неизвестный параметр '%1'; допустимы %2").arg(arguments.at(i), keys);
        if (!setter(arguments.at(i + 1)))
            return QStringLiteral("Неверное значение '%1' параметра %2").arg(arguments.at(i + 1), arguments.at(i));
    }
    return QString();
}

// A value that toInt rejects leaves the field unchanged and is refused; range checks are left to
// the record's own check.
std::function<bool(const QString&)> intSetter(int* field)
{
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

} // namespace

// devices is cleared first, and all three records are read before anything is added, so on any
// read error the set stays empty.
QString CClientSettings::loadUsedDevices(CChannelUsedDevices* devices)
{
    devices->clear();
    ChannelIpSettings ip;
    ChannelComSettings modem;
    ChannelDedicatedSettings line;
    // The list is built before the loop runs, so all three files are read. The first non-empty
    // error in the order IP, modem, line is returned.
    for (const QString& error : { readRecord(Global::channelIpFilePath(), &ip),
                                  readRecord(Global::channelComFilePath(), &modem),
                                  readRecord(Global::channelDedicatedFilePath(), &line) }) {
        if (!error.isEmpty())
            return error;
    }
    // When the IP file is missing, its record holds only defaults, so no IP device is added.
    if (QFileInfo::exists(Global::channelIpFilePath()))
        devices->add(CAbonentDirectory::IpChannel, ip.device());
    addActivePorts(modem, CAbonentDirectory::ModemChannel, devices);
    addActivePorts(line, CAbonentDirectory::LineChannel, devices);
    return QString();
}

// With arguments the steps run as a chain, each only if the one before left no error: apply the
// pairs, gather the used devices, check, save.
QString CClientSettings::ipChannel(const QStringList& arguments, QString* text, bool* changed)
{
    *changed = false;
    ChannelIpSettings settings;
    QString error = readRecord(Global::channelIpFilePath(), &settings);
    if (!error.isEmpty())
        return error;
    if (!arguments.isEmpty()) {
        error = applyPairs(arguments,
                           { { QStringLiteral("port"), intSetter(&settings.port) },
                             { QStringLiteral("max-channels"), intSetter(&settings.maxChannels) },
                             { QStringLiteral("block-size"), intSetter(&settings.blockSizeKb) },
                             { QStringLiteral("check-online"), boolSetter(&settings.checkOnline) } },
                           QStringLiteral("port, max-channels, block-size, check-online"));
        CChannelUsedDevices devices;
        if (error.isEmpty())
            error = loadUsedDevices(&devices);
        if (error.isEmpty())
            error = settings.check(devices.isUsedElsewhere(CAbonentDirectory::IpChannel, settings.device()));
        if (error.isEmpty())
            error = Global::safeSaving(Global::channelIpFilePath(), settings.toByteArray());
        if (!error.isEmpty())
            return error;
        *changed = true;
    }
    *text = QStringLiteral("IP-канал (%1): port %2, max-channels %3, block-size %4, check-online %5")
                .arg(Global::channelIpFilePath())
                .arg(settings.port)
                .arg(settings.maxChannels)
                .arg(settings.blockSizeKb)
                .arg(onOff(settings.checkOnline));
    return QString();
}

// Pairs like 'ip on modem off' are applied to the loaded record one by one. An unknown channel
// word, or a value other than on or off, refuses with that pair and nothing is saved. The report
// always lists all three kinds in a fixed order.
QString CClientSettings::channelTypes(const QStringList& arguments, QString* text, bool* changed)
{
    *changed = false;
    CChannelEnableSettings settings;
    QString error = settings.load();
    if (!error.isEmpty())
        return error;
    if (!arguments.isEmpty()) {
        if (arguments.size() % 2 != 0)
            return QStringLiteral("Ожидаются пары 'ip|modem|line on|off'");
        for (int i = 0; i < arguments.size(); i += 2) {
            const int type = CAbonentDirectory::channelType(arguments.at(i));
            bool on = false;
            if (type == CAbonentDirectory::NoChannel || !readOnOff(arguments.at(i + 1), &on))
                return QStringLiteral("Ожидаются пары 'ip|modem|line on|off', а не '%1 %2'")
                    .arg(arguments.at(i), arguments.at(i + 1));
            settings.setEnabled(type, on);
        }
        error = settings.save();
        if (!error.isEmpty())
            return error;
        *changed = true;
    }
    QStringList lines;
    for (int type : { CAbonentDirectory::IpChannel, CAbonentDirectory::ModemChannel, CAbonentDirectory::LineChannel })
        lines.append(QStringLiteral("%1 %2").arg(CAbonentDirectory::channelWord(type), onOff(settings.isEnabled(type))));
    *text = QStringLiteral("Каналы: ") + lines.join(QStringLiteral(", "));
    return QString();
}

// The arguments replace the whole list: 'A B' yields levels 0 A and 1 B. Without arguments the
// file is loaded only if it exists; otherwise the empty model reports that no levels are set.
QString CClientSettings::secrecy(const QStringList& arguments, QString* text, bool* changed)
{
    *changed = false;
    CSecrecyModel levels;
    if (!arguments.isEmpty()) {
        if (arguments.size() > MaxSecrecyLevels)
            return QStringLiteral("Уровней секретности может быть не больше %1").arg(MaxSecrecyLevels);
        // Checked before fromList, so a single blank name saves nothing.
        for (const QString& name : arguments) {
            if (name.trimmed().isEmpty())
                return QStringLiteral("Имя уровня секретности не может быть пустым");
        }
        levels.fromList(arguments);
        const QString error = levels.save();
        if (!error.isEmpty())
            return error;
        *changed = true;
    } else if (QFileInfo::exists(Global::secrecyFilePath())) {
        const QString error = levels.load();
        if (!error.isEmpty())
            return error;
    }
    QStringList lines { QStringLiteral("Уровни секретности:") };
    for (int level = 0; level < levels.count(); ++level)
        lines.append(QStringLiteral("  %1 %2").arg(level).arg(levels.name(level)));
    if (levels.count() == 0)
        lines.append(QStringLiteral("  не заданы"));
    *text = lines.join(QLatin1Char('\n'));
    return QString();
}

// Only two argument forms pass: ['off'], or ['on', list] with one comma-separated list of status
// numbers.
QString CClientSettings::autoDeletion(const QStringList& arguments, QString* text, bool* changed)
{
    *changed = false;
    CAutoDeletionMessages settings;
    QString error = settings.load();
    if (!error.isEmpty())
        return error;
    const QString usage = QStringLiteral("Ожидается off или on СТАТУС[,СТАТУС...] (номера статусов 1..%1)")
                              .arg(int(CMessageStatusModel::DeadlineExceeded));
    if (!arguments.isEmpty()) {
        const bool on = arguments.first() == QLatin1String("on");
        // For example 'on 3,5' passes, while 'on', 'on 3 5' and 'off 3' get the usage text.
        if (arguments != QStringList { QStringLiteral("off") } && !(on && arguments.size() == 2))
            return usage;
        QMap<int, bool> statuses;
        // With 'off' the loop runs over no words, so an empty status map is saved along with the
        // disabled flag. An empty item, as in '3,,5', fails toInt and is refused.
        for (const QString& word : on ? arguments.at(1).split(QLatin1Char(',')) : QStringList()) {
            bool ok = false;
            const int status = word.toInt(&ok);
            if (!ok || status < CMessageStatusModel::Created || status > CMessageStatusModel::DeadlineExceeded)
                return usage;
            // A repeated number collapses into one map entry.
            statuses.insert(status, true);
        }
        settings.setOutputEnabled(on);
        settings.setOutputStatuses(statuses);
        error = settings.save();
        if (!error.isEmpty())
            return error;
        *changed = true;
    }
    QStringList names;
    // Only entries set to true are listed, in ascending status order, since QMap keeps its keys
    // sorted.
    for (auto it = settings.outputStatuses().begin(); it != settings.outputStatuses().end(); ++it) {
        if (it.value())
            names.append(QStringLiteral("%1 %2").arg(it.key()).arg(
                CMessageStatusModel::statusName(CMessageStatusModel::Status(it.key()))));
    }
    *text = settings.outputEnabled()
                ? QStringLiteral("Автоудаление исходящих: on, при статусах: %1").arg(names.join(QStringLiteral(", ")))
                : QStringLiteral("Автоудаление исходящих: off");
    return QString();
}
