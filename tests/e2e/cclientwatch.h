#pragma once

#include <QProcess>
#include <QString>

class CWorkstation;

// ormixClient watch on a station, its output gathered until it is stopped.
class CClientWatch
{
public:
    explicit CClientWatch(const CWorkstation& station);
    ~CClientWatch();

    // All it has printed so far.
    QString output();
    // Whether the text is printed within 20 s.
    bool waitFor(const QString& text);
    // Ends the watch and keeps what it printed.
    void stop();

private:
    Q_DISABLE_COPY(CClientWatch)

    QProcess m_process;
    QString m_output;
};
