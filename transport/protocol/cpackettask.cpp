/*
 * Writes and reads the task's byte form as one QByteArray field.
 */
#include "cpackettask.h"

void CPacketTask::toDataStream(QDataStream& stream) const
{
    stream << task;
}

void CPacketTask::fromDataStream(QDataStream& stream)
{
    stream >> task;
}
