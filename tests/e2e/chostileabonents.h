#pragma once

#include "cworkstation.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>

#include <functional>
#include <memory>
#include <vector>

class CConnectionFlood;
class CLyingPeer;

// Known abonents that send a daemon what only a hostile or broken peer would, each
// calling from its own address: abonent i is "Peer<i>" at 127.0.4.(i + 1). The object
// is the first `records` of them offering a message each and sending its record, 3 MB
// that list 1,200,000 attachments (built at the construction, a few seconds), again
// after each refusal; beginFrames() makes others begin long frames.
// Lives in the thread of its test or benchmark; every wait has a time-out.
class CHostileAbonents
{
public:
    static const int ListedAttachments = 1200000;

    static QString abonentName(int i);
    static QHostAddress abonentAddress(int i);
    // The first count of them as a daemon's directory lists them.
    static QList<CWorkstation::Peer> abonents(int count);
    // count of them, one after another (each introduced before the next comes), each
    // beginning a frame of frameSize bytes whose last byte never comes.
    static std::unique_ptr<CConnectionFlood> beginFrames(quint16 port, int count, int frameSize);

    CHostileAbonents(quint16 port, int records);
    ~CHostileAbonents();

    // Every record at once, then the daemon's answers; step runs between the turns of the
    // abonents. False when a connection or an answer failed.
    bool round(const std::function<void()>& step = [] {});
    int refused() const { return m_refused; }

private:
    Q_DISABLE_COPY(CHostileAbonents)

    static QString id(int i);

    std::vector<std::unique_ptr<CLyingPeer>> m_peers;
    QList<QByteArray> m_frames;
    QList<qint64> m_sizes;
    int m_refused = 0;
};
