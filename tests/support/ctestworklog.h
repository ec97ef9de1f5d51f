#pragma once

#include "cabstractworkingprotocol.h"

#include <QMutex>
#include <QStringList>

// The work log of a test host: it remembers every line the server wrote. Callable
// from any thread.
class CTestWorkLog : public CAbstractWorkingProtocol
{
public:
    void write(Type type, const QString& source, const QString& text) override;
    // "type|source|text" of every line so far.
    QStringList lines() const;
    bool contains(const QString& line) const { return lines().contains(line); }

private:
    mutable QMutex m_mutex;
    QStringList m_lines;
};
