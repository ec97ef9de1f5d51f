#pragma once

#include <QElapsedTimer>
#include <QString>

// Scope timer: reports "<ms> ms - <name>" when the scope took at least 1 ms, or always.
class _CFunctionMeasure
{
public:
    _CFunctionMeasure(const char* name, bool always);
    ~_CFunctionMeasure();

private:
    Q_DISABLE_COPY(_CFunctionMeasure)

    QString m_name;
    QElapsedTimer m_timer;
    bool m_always;
};
