#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QSet>
#include <QString>

#include <memory>

class CAbonentsModel;
class CIpcPacket;
class CTaskMessageStatus;

// The daemon's notices as lines a person reads, one line per event. A new task is read
// from its file and told by kind; a new message by its record when the folder can be
// read. Abonents are named as the directory spells them, not by the filtered names the
// notices carry. Lives in one thread.
class CNoticePrinter
{
public:
    CNoticePrinter();
    ~CNoticePrinter();

    // The text of a notice; empty for one that tells nothing (StillAlive) or tells of
    // an input message already told (the daemon both announces it and leaves a task).
    QString text(const CIpcPacket& packet);
    QString taskText(const QString& path);
    // The channels table of the channel state, one line per channel type and line.
    static QString channelsTable(const QByteArray& data);

private:
    Q_DISABLE_COPY(CNoticePrinter)

    QString abonentName(const QString& filteredName);
    QString abonentNames(const QStringList& filteredNames);
    // Whether the input message in the folder is told for the first time.
    bool isNewInput(const QString& folder);
    QString statusTaskText(const CTaskMessageStatus& task);

    std::unique_ptr<CAbonentsModel> m_abonents;
    QDateTime m_abonentsRead; // the modification time of the file read
    QSet<QString> m_toldInputs;
};
