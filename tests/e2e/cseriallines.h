#pragma once

#include "clyingpeer.h"
#include "cworkstation.h"

#include <QTemporaryDir>
#include <QVariantMap>

#include <memory>

class CModemEmulator;
class CNullModem;

// The serial line between two workstations of the end-to-end tests, in a folder of its
// own: two emulated modems that dial each other, or a null-modem cable. It gives each
// end (0 or 1) the channel record that puts the workstation on its line and the
// abonent record by which it reaches the other end, and sets both workstations up on
// it. Lives in the test's main thread.
class CSerialLines
{
public:
    enum Kind { Modems, DedicatedLine };

    struct Line
    {
        quint32 seed = 1;
        int bitRate = 0;
        double bitErrorRate = 0;
        // Rings before an unanswered call gives up.
        int maxRings = 10;
        // Modems besides the two ends, numbered after them, for a third party's calls.
        int spareModems = 0;
    };

    CSerialLines(Kind kind, const Line& line);
    ~CSerialLines();

    bool start();

    QString lineName(int end) const;
    // The line of spare modem i.
    QString spareLine(int i) const;
    // The number of end's modem.
    static QString numberOf(int end);
    // The modems, or null on a cable.
    CModemEmulator* modems() const { return m_modems.get(); }

    // The channel of end's workstation: its line set up by initString, blocks of
    // blockSize bytes; a dedicated line keeps its connection.
    CWorkstation::Channel channel(int end, const QString& initString, int blockSize) const;
    // The other end as end's workstation knows it: the other modem's number, or the
    // line that leads to it.
    CWorkstation::Peer otherEnd(int end, const QString& name) const;

    // The short time-outs of the tests and links that resend and confirm fast in short
    // frames, as keys of settings.ini.
    static QVariantMap fastLinkSettings();

    // A lying peer on end's line in place of its workstation, its link run by a thread
    // of its own as a line's thread runs it; on modems it calls the other end. Null
    // when the link did not come up in time. Its end is free again once it is gone.
    std::unique_ptr<CLyingPeer> lyingPeer(int end) const;
    // A lying peer on any simulated line end, run the same way; with a number it dials
    // it first (a modem line). Null when the link did not come up in time.
    static std::unique_ptr<CLyingPeer> lyingPeerOn(const QString& lineName, const QString& number = QString());

    // Installs a and b, configures a on end 0 and b on end 1, each knowing the other,
    // starts both and waits until both lines are up. Empty on success, else what failed.
    QString setUp(CWorkstation& a, CWorkstation& b, const QVariantMap& settingsA, const QVariantMap& settingsB,
                  int blockSize) const;

private:
    Q_DISABLE_COPY(CSerialLines)

    const Kind m_kind;
    const Line m_line;
    QTemporaryDir m_folder;
    std::unique_ptr<CModemEmulator> m_modems;
    std::unique_ptr<CNullModem> m_cable;
};
