#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The channels table the daemon sends of its channel state: each channel type with its
// lines (ports, calls, connections), in the byte form CChannelsState writes.
class CChannelsTable
{
public:
    struct Line
    {
        QString name;
        QString state;
        qint64 in = 0;  // bytes per second
        qint64 out = 0;
    };
    struct Group
    {
        qint32 type = 0;
        QString name;
        QString state;
        QList<Line> lines;
    };

    // False when the bytes end early or are malformed; what was read before stays.
    bool read(const QByteArray& data);

    const QList<Group>& groups() const { return m_groups; }
    int lineCount() const;

private:
    QList<Group> m_groups;
};
