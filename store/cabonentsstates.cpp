/*
 * Keeps a list of per-name times with a hash from name to position in that list, and the two
 * always change together. The setters find or append a state through stateFor. Saving writes the
 * count and then each name with its answer and query times. Loading parses into a temporary list
 * first and replaces the states only once the whole stream has read cleanly.
 */
#include "cabonentsstates.h"

#include "_cfunctiondebug.h"
#include "globalpaths.h"
#include "storefile.h"
#include "storestream.h"

#include <QDataStream>

namespace {

const QString Source = QStringLiteral("CAbonentsStates");

} // namespace

void CAbonentsStates::setLastQuery(const QString& name, const QDateTime& time)
{
    // Stored as UTC, so the saved value and any comparison do not depend on the local time zone.
    stateFor(name).lastQuery = time.toUTC();
}

void CAbonentsStates::setLastAnswer(const QString& name, const QDateTime& time)
{
    stateFor(name).lastAnswer = time.toUTC();
}

CAbonentsStates::State& CAbonentsStates::stateFor(const QString& name)
{
    const auto found = m_index.constFind(name);
    if (found != m_index.cend())
        return m_states[found.value()];
    // The position is taken before the append, so it is the new entry's index; with two states, a
    // new name gets 2.
    m_index.insert(name, m_states.size());
    m_states.append(State{ name, QDateTime(), QDateTime() });
    // The reference points into the list, so the caller must use it before the list is next
    // changed.
    return m_states.last();
}

const CAbonentsStates::State* CAbonentsStates::state(const QString& name) const
{
    const auto found = m_index.constFind(name);
    // The pointer stays valid only until the list is next changed.
    return found == m_index.cend() ? nullptr : &m_states.at(found.value());
}

void CAbonentsStates::internalClear()
{
    // Both are cleared together, so the hash never points past the end of the list.
    m_states.clear();
    m_index.clear();
}

QString CAbonentsStates::saveData() const
{
    ORMIX_TRACE;
    return StoreFile::save(Global::abonentsStatesFilePath(), Source, QStringLiteral("Ошибка сохранения состояний абонентов. %1"),
                           [this](QDataStream& out) {
                               // The count goes first as qint32, which readRecord reads before the
                               // entries; the field order here must match readRecord.
                               out << qint32(m_states.size());
                               for (const State& state : m_states)
                                   out << state.name << state.lastAnswer << state.lastQuery;
                           });
}

QString CAbonentsStates::loadData()
{
    ORMIX_TRACE;
    const QString path = Global::abonentsStatesFilePath();
    return StoreFile::load(path, Source, QStringLiteral("Ошибка загрузки состояний абонентов: %1"),
                           [&](const QByteArray& bytes) { return readRecord(bytes, path); });
}

QString CAbonentsStates::readRecord(const QByteArray& bytes, const QString& path)
{
    QDataStream in(bytes);
    qint32 count = 0;
    in >> count;
    QList<State> states;
    StoreStream::readEach(in, count, [&] {
        State state;
        in >> state.name >> StoreStream::dateTime(state.lastAnswer) >> StoreStream::dateTime(state.lastQuery);
        // An entry read after a stream error is dropped rather than kept half-filled.
        if (in.status() == QDataStream::Ok)
            states.append(state);
    });
    // Whole or not at all: the states in memory are worth more than a damaged file.
    if (count < 0 || in.status() != QDataStream::Ok)
        return QStringLiteral("Файл состояний абонентов поврежден %1").arg(path);
    internalClear();
    for (const State& state : qAsConst(states)) {
        // Where a name repeats, both entries stay in the list, but the hash ends up holding the
        // later position.
        m_index.insert(state.name, m_states.size());
        m_states.append(state);
    }
    return QString();
}
