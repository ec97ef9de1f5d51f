// libFuzzer harness of the store's loaders, one program per record (FUZZ_RECORD picks
// it). The input is the record's stream before compression; it is compressed into the
// record's file in a private tree and loaded. A record that loads must save, and what
// it saved must load again to the same fields. The sanitizers report what breaks.
#include "cabonentsmodel.h"
#include "cabonentsstates.h"
#include "cautodeletionmessages.h"
#include "cchannelenablesettings.h"
#include "cmessagestatuses.h"
#include "cormixmessage.h"
#include "csecrecymodel.h"
#include "ctask.h"
#include "ctransmitinfo.h"
#include "fuzztree.h"
#include "global.h"
#include "messagestore.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QFile>
#include <QMimeData>
#include <QSet>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace {

// FUZZ_RECORD is turned into this enum by number, so the enumerator order fixes which value picks
// which record: Message is 0, Drag is 11.
enum Record { Message, OrmixMessage, Transmit, Statuses, Task, Channels, Secrecy, AutoDeletion, AbonentStates,
              Abonents, Groups, Drag };

// Fixed when the program is built, so each fuzzing program takes one branch of the switch in
// fuzzOne.
const Record Fuzzed = Record(FUZZ_RECORD);

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened reads as an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    // A failed write is not reported; the load that follows then sees whatever the file held
    // before.
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

void check(bool condition)
{
    // Traps rather than returning, because libFuzzer ignores return values but records a trapped
    // run as a crash together with the input that caused it.
    if (!condition)
        __builtin_trap();
}

// The oracle for a record kept in one file: load, save, load again, save again; the
// two saved files are the same.
template <typename T>
void roundTrip(const QString& path, const QByteArray& input, const std::function<QString(T&)>& load,
               const std::function<QString(const T&)>& save)
{
    // Compressed at level 1 so that the loader, which reads the compressed file, gets the fuzzed
    // bytes as its decompressed stream.
    writeFile(path, qCompress(input, 1));
    T first;
    // Input the loader rejects ends the case; only a record that loaded must survive saving and
    // reloading.
    if (!load(first).isEmpty())
        return;
    check(save(first).isEmpty());
    // The bytes of the first save are kept to compare against the second save, which must be
    // identical.
    const QByteArray saved = readFile(path);
    T second;
    check(load(second).isEmpty());
    check(save(second).isEmpty());
    check(readFile(path) == saved);
}

// Collects the compared fields into one QDataStream buffer so that two messages are compared in a
// single equality test; toDataStream appends what the message writes of itself.
QByteArray fieldsOf(const CMessage& message)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << message.type << message.messageId << message.secrecy << int(message.priority) << message.created
        << message.createdUtc << message.sender << message.senderFilteredName;
    for (const MessageAbonent& receiver : message.receivers)
        out << receiver.name << receiver.filteredName;
    for (const MessageAttach& attach : message.attachments)
        out << attach.name << attach.note << attach.clientData << attach.size << attach.storedSize;
    message.toDataStream(out);
    return bytes;
}

// Saving stamps the creation time, so the fields are compared, not the files.
template <typename T>
void messageRoundTrip(const QByteArray& input)
{
    // One fixed message folder below level 0 of the fuzz tree; mkpath(".") creates it when absent,
    // and later inputs reuse it.
    const QDir dir(fuzzTree().path() + QStringLiteral("/data/0/messages/00000001"));
    dir.mkpath(QStringLiteral("."));
    writeFile(dir.filePath(MessageInfoFileName), qCompress(input, 1));
    T first;
    if (!first.load(dir).isEmpty())
        return;
    check(first.save(dir).isEmpty());
    T second;
    check(second.load(dir).isEmpty());
    check(fieldsOf(first) == fieldsOf(second));
}

void taskRoundTrip(const QByteArray& input)
{
    QString error;
    // The task is parsed from the compressed bytes in memory, with no file; the error text is not
    // looked at, only a null result counts as a rejection.
    const std::unique_ptr<CTask> first = CTask::fromByteArray(qCompress(input, 1), &error);
    if (!first)
        return;
    const QByteArray saved = first->toByteArray();
    const std::unique_ptr<CTask> second = CTask::fromByteArray(saved, &error);
    // The saved bytes must parse again and serialize to exactly the same bytes, so one save fixes
    // the task's form.
    check(second && second->toByteArray() == saved);
}

// Dropped members are added once each and leave again by the same drag data.
void dragRoundTrip(const QByteArray& input)
{
    // One direct abonent "А" and one empty group give the dropped data a known name to match.
    CAbonentsModel model;
    model.addAbonent(QStringLiteral("А"), CAbonentsModel::Direct, QString(), { { 1, true, QByteArray("ip") } },
                     QStringLiteral("IP"));
    const QModelIndex group = model.addGroup();
    QMimeData data;
    data.setData(CAbonentsModel::MimeType, input);
    // The fuzzed bytes are handed over unchanged as drag data of the model's own MIME type.
    model.addAbonentsToGroup(group, &data);
    QSet<QString> names;
    for (int row = 0; row < model.rowCount(group); ++row)
        names.insert(model.index(row, 0, group).data().toString());
    // The set is as large as the row count only when no name appears twice among the group's rows.
    check(names.size() == model.rowCount(group));
    // The result is not checked; the removal only has to run without a sanitizer report.
    model.removeAbonentsFromGroup(&data);
}

QString messageDir()
{
    // The same folder messageRoundTrip uses; each lambda below calls this again, so the folder
    // exists at every load and save.
    const QString path = fuzzTree().path() + QStringLiteral("/data/0/messages/00000001");
    QDir().mkpath(path);
    return path;
}

void fuzzOne(const QByteArray& input)
{
    switch (Fuzzed) {
    case Message:
        return messageRoundTrip<CMessage>(input);
    case OrmixMessage:
        return messageRoundTrip<COrmixMessage>(input);
    case Transmit:
        // Message-level records live inside the message folder; load and save are given that
        // folder, while the path passed here names the file the input is written to.
        return roundTrip<CTransmitInfo>(messageDir() + QLatin1Char('/') + TransmitInfoFileName, input,
                                        [](CTransmitInfo& r) { return r.load(QDir(messageDir())); },
                                        [](const CTransmitInfo& r) { return r.save(QDir(messageDir())); });
    case Statuses:
        return roundTrip<CMessageStatuses>(messageDir() + QLatin1Char('/') + MessageStatesFileName, input,
                                           [](CMessageStatuses& r) { return r.load(QDir(messageDir())); },
                                           [](const CMessageStatuses& r) { return r.save(QDir(messageDir())); });
    case Task:
        return taskRoundTrip(input);
    case Channels:
        // Records kept at one place of the installation take their file path from Global and load
        // and save without a folder argument.
        return roundTrip<CChannelEnableSettings>(Global::channelsFilePath(), input,
                                                 [](CChannelEnableSettings& r) { return r.load(); },
                                                 [](const CChannelEnableSettings& r) { return r.save(); });
    case Secrecy:
        return roundTrip<CSecrecyModel>(Global::secrecyFilePath(), input, [](CSecrecyModel& r) { return r.load(); },
                                        [](const CSecrecyModel& r) { return r.save(); });
    case AutoDeletion:
        return roundTrip<CAutoDeletionMessages>(Global::autoDeletionFilePath(), input,
                                                [](CAutoDeletionMessages& r) { return r.load(); },
                                                [](const CAutoDeletionMessages& r) { return r.save(); });
    case AbonentStates:
        // Abonent states load and save through loadData and saveData.
        return roundTrip<CAbonentsStates>(Global::abonentsStatesFilePath(), input,
                                          [](CAbonentsStates& r) { return r.loadData(); },
                                          [](const CAbonentsStates& r) { return r.saveData(); });
    case Abonents:
        return roundTrip<CAbonentsModel>(Global::abonentsFilePath(), input,
                                         [](CAbonentsModel& r) { return r.loadAbonents(); },
                                         [](const CAbonentsModel& r) { return r.saveAbonents(); });
    case Groups:
        // Groups use the same model type as abonents but their own file, and this case loads only
        // that file.
        return roundTrip<CAbonentsModel>(Global::groupsFilePath(), input, [](CAbonentsModel& r) { return r.loadGroups(); },
                                         [](const CAbonentsModel& r) { return r.saveGroups(); });
    case Drag:
        return dragRoundTrip(input);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // argc and argv are static because QCoreApplication keeps references to them for its whole
    // life; the application itself is created once, on the first input.
    static int argc = 1;
    static char name[] = "fuzz_storerecords";
    static char* argv[] = { name, nullptr };
    static QCoreApplication application(argc, argv);
    fuzzTree();
    // The input is copied into a QByteArray; libFuzzer expects 0 back.
    fuzzOne(QByteArray(reinterpret_cast<const char*>(data), int(size)));
    return 0;
}
