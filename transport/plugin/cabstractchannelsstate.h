#pragma once

#include <QString>

// The daemon's table of channel types and their lines as the operator sees it. A
// channel server reports its lines, their state texts and their byte counts here.
//
// Thread: every operation may be called from any thread; the table locks itself.
// An id the table does not know is only warned about.
class CAbstractChannelsState
{
public:
    virtual ~CAbstractChannelsState() = default;

    // A new row; the first row of a type is the type's group row, every later one a
    // line under it. Returns the row's id, never reused while the daemon runs.
    virtual int addChannel(int type, const QString& name, const QString& stateText) = 0;
    // Removes the row and, for a group row, its lines.
    virtual void removeChannel(int id) = 0;
    virtual void setChannelState(int id, const QString& stateText) = 0;
    // Bytes received on the row's line.
    virtual void addChannelInSpeed(int id, int bytes) = 0;
    // Bytes written on the row's line.
    virtual void addChannelOutSpeed(int id, int bytes) = 0;
};
