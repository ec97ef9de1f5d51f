#pragma once

#include "cworkstation.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/types.h>

// Two workstations after a normal run, as the sweeps of a level's tree take them.
// Alpha's level-0 tree then holds a message in every folder kind its relay works in
// (one received, one waiting in "output/" for Beta, one for Gamma, who never answers,
// one waiting in "transit/" for Gamma, one in "incomplete/"), tasks, the journals,
// abonents.states, the logs and the work log. Alpha deletes a message automatically
// once it is delivered. Level 0 belongs to the group of LevelZeroUser (nobody), as a
// tree its users may write; the installation folders above it may be passed by all.
// Both daemons are stopped when populate returns.
//
// Lives in the main thread of a test that runs as root.
class CPopulatedTree
{
public:
    static const uint LevelZeroUser = 65534;

    CPopulatedTree();

    // Installs, configures and runs both workstations. Empty on success, else what failed.
    QString populate();

    CWorkstation& alpha() { return m_alpha; }
    CWorkstation& beta() { return m_beta; }

    // Puts Alpha's settings and data folders back as populate left them, or as
    // keepSettings kept the settings. Empty on success.
    QString restore() const;
    // Keeps Alpha's settings as they are now, for the next restores. Empty on success.
    QString keepSettings();
    // What lies below Alpha's "data/0" as populate left it: paths relative to it, each
    // folder before what it holds.
    QStringList entries() const;
    // Alpha's folder of the message waiting for Beta, relative to "data/0". Beside its
    // record it holds "beside/beside.txt" and "files/beside.txt", no part of the message.
    QString waitingForBeta() const { return m_waitingForBeta; }

    // Gives the folder and all below it to root and LevelZeroUser's group, writable by
    // the group, the folders set-group-id. Empty on success.
    static QString giveToLevelZero(const QString& folder);
    // Runs a shell script as LevelZeroUser within the time; its exit code, -1 when it
    // did not end.
    static int runAsLevelZeroUser(const QString& script, int timeoutMs = 30000);
    // The security daemon's test client (probe, given the tree's bin folder) as
    // LevelZeroUser, also in the group that reads the settings, with the requests on one
    // connection to the port, each answered within the seconds: a line for each answer,
    // "<probe failed>" when it did not end within the time.
    static QStringList requestsAsLevelZeroUser(const QString& probe, const QString& binFolder, quint16 port, int seconds,
                                               const QStringList& requests, int timeoutMs);

private:
    Q_DISABLE_COPY(CPopulatedTree)

    QString runNormally();
    QString keepTree();

    CWorkstation m_alpha;
    CWorkstation m_beta;
    QTemporaryDir m_kept;
    QString m_waitingForBeta;
};
