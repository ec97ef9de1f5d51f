#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <memory>

class CAbonentsModel;
class CIpcPacket;
class CPacketMessageProgress;
class CTaskMessageStatus;

// The daemon's notices as lines a person reads, one line per event. A new task is read
// from its file and told by kind; a new message by its record when the folder can be
// read. Abonents are named as the directory spells them, not by the filtered names the
// notices carry. The progress of a transfer says whether the message is sent or
// received here; the channel state, which the daemon sends whole and often, is told as
// the rows whose state changed, a line each, and the rates only when they change. A
// changed message is told by what changed in its record since it was last told (a
// status, a part sent or received, a pause, its deletion), once, against the record as
// the watch found it or, for a message made since, as new: a notice that changed nothing
// told is not told. Lives in one thread.
class CNoticePrinter
{
public:
    CNoticePrinter();
    ~CNoticePrinter();

    // The text of a notice; empty for one that tells nothing (StillAlive, a channel
    // state like the last) or tells of an input message already told (the daemon both
    // announces it and leaves a task).
    QString text(const CIpcPacket& packet);
    // The text of a task the daemon left.
    QString taskText(const QString& path);
    // The tasks left while no client watched: each as taskText, the statuses counted in
    // one line.
    QString waitingText(const QStringList& paths);
    // Keeps every message of the store as it stands: its later changes are told
    // against that. Before the first notice.
    void rememberStore();
    // The channels table of the channel state, one line per channel type and line.
    static QString channelsTable(const QByteArray& data);

private:
    Q_DISABLE_COPY(CNoticePrinter)

    // A channel type or one of its lines, as last told.
    struct ChannelRow
    {
        QString label; // "Канал 'IP' (тип 1)", "Канал 'IP' (тип 1), линия '10.0.0.7:18001'"
        QString state;
        bool line = false;
    };

    // A message as its record stands: where it lies, whether it is paused, each
    // receiver's percent sent and last status (a received message's own under "").
    struct MessageLook
    {
        QString kind; // "output", "transit", "incomplete", "input"; empty: gone
        QString folder;
        bool paused = false;
        QHash<QString, int> progress;
        QHash<QString, QString> statuses;
    };

    QString statusTaskText(const CTaskMessageStatus& task);
    static bool isStatusTask(const QString& path);
    // A new task's text; empty for a message's status, which the message's update tells.
    QString newTaskText(const QString& path);
    QString abonentName(const QString& filteredName);
    QString abonentNames(const QStringList& filteredNames);
    // Whether the input message in the folder is told for the first time.
    bool isNewInput(const QString& folder);
    QString progressText(const CPacketMessageProgress& progress);
    MessageLook lookOf(const QString& messageId, bool transit);
    MessageLook lookAt(const QString& folder, const QString& kind);
    static MessageLook newLook(const MessageLook& now);
    void remember(const QString& messageId, bool transit);
    QString updateText(const QString& messageId, bool transit);
    QStringList changes(const MessageLook& before, const MessageLook& now);
    // Whether the transfer of the message comes to this workstation, decided once per
    // message.
    bool isReception(const QString& messageId);
    QString channelChanges(const QByteArray& data);

    std::unique_ptr<CAbonentsModel> m_abonents;
    QDateTime m_abonentsRead; // the modification time of the file read
    QSet<QString> m_toldInputs;
    QHash<QString, bool> m_receptions; // message id -> received here
    QHash<QString, MessageLook> m_looks; // message id -> as last told, while it is there
    QSet<QString> m_gone;                // told gone
    QString m_speed;                     // the rates as last told
    QList<ChannelRow> m_channelRows;
    bool m_channelsDamaged = false;
};
