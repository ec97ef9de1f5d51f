#pragma once

#include <QString>

// A journal of a level with one input message "m1" whose statuses are "old".
bool makeTestJournal(const QString& path);
// The statuses of the first input message of such a journal; empty when unreadable.
QString testJournalStatuses(const QString& path);
