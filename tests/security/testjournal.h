#pragma once

#include <QString>

// A journal of a level with the system's schema: the message "m1" in each message table
// for the receivers "r1" and "r2" (one input row names both), every row's statuses "old".
bool makeTestJournal(const QString& path);
// The statuses of m1's row of the table for the receiver (of the one input row); empty
// when unreadable.
QString testJournalStatuses(const QString& path, const QString& table = QStringLiteral("inputMessages"),
                            const QString& receiver = QStringLiteral("r1"));
