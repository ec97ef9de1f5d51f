/*
 * Appends each line as type|source|text under a mutex; lines() returns a copy taken under the same
 * lock.
 */
#include "ctestworklog.h"

#include <QMutexLocker>

void CTestWorkLog::write(Type type, const QString& source, const QString& text)
{
    QMutexLocker lock(&m_mutex);
    m_lines << QStringLiteral("%1|%2|%3").arg(type).arg(source, text);
}

QStringList CTestWorkLog::lines() const
{
    QMutexLocker lock(&m_mutex);
    return m_lines;
}
