#pragma once

#include <QByteArray>
#include <QString>

class CIpcPacket;

// The daemon's notices as lines a person reads. A new task is read from its file
// and told by kind; a new message by its record when the folder can be read.
class CNoticePrinter
{
public:
    // The text of a notice; empty for one that tells nothing (StillAlive).
    static QString text(const CIpcPacket& packet);
    // The channels table of the channel state, one line per channel type and line.
    static QString channelsTable(const QByteArray& data);
    static QString taskText(const QString& path);
};
