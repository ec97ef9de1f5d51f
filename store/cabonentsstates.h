#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

// When this daemon last called each abonent and when each last answered:
// "abonents.states" in the data folder of secrecy level 0, kept across restarts.
// Layout (no version): qint32 n, n x (QString name, QDateTime lastAnswer,
// QDateTime lastQuery) in list order; compressed.
class CAbonentsStates
{
public:
    struct State
    {
        QString name;         // the abonent's filtered name
        QDateTime lastQuery;  // UTC; invalid when never set
        QDateTime lastAnswer; // UTC; invalid when never set
    };

    // Set the time in the state of the filtered name, appending a new state first
    // when there is none.
    void setLastQuery(const QString& name, const QDateTime& time);
    void setLastAnswer(const QString& name, const QDateTime& time);

    // The state of the filtered name (the later one where a file repeats a name), or null.
    const State* state(const QString& name) const;
    // In order of first appearance.
    const QList<State>& states() const { return m_states; }

    // Empty on success, else the error text (also logged). A missing file, or one
    // that cannot be read whole, leaves the states as they were.
    QString saveData() const;
    QString loadData();
    void internalClear();

private:
    State& stateFor(const QString& name);
    QString readRecord(const QByteArray& bytes, const QString& path);

    QList<State> m_states;
    QHash<QString, int> m_index; // name -> position in m_states
};
