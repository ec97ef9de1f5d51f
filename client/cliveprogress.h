#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

// The progress of a message being sent, as the daemon reports it while the data flows.
// On disk a transfer's percent is saved only when it stops, so a running one shows
// there as its start.
class CLiveProgress
{
public:
    // The percent the daemon reports for each of the receivers (filtered names), heard
    // for at most twice the daemon's progress interval and a little more: it repeats a
    // report at least that often while the data flows. Not at all when no channel has a
    // line. A receiver not reported, or a daemon not reached, has no entry.
    static QHash<QString, int> hear(const QString& messageId, const QStringList& receivers);
};
