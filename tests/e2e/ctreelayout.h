#pragma once

#include "cpopulatedtree.h"

#include <QString>
#include <QVector>

#include <sys/types.h>

// The owners and modes an installation tree has had, given by root to a tree made by
// `cmake --install`:
//
// - OlderRelease: the relay's account owns settings/ (set-group-id, 2770) and data/
//   (0755), both in the shared group, and every file in settings/ (0660); each level's
//   tree belongs to its group, its folders 0770 without set-group-id, its files 0660.
// - Current: settings/ and its files are root's, in the shared group (2750, 0640);
//   data/ is root's (0755); each level's tree belongs to its group, set-group-id on
//   every folder (2770), its files 0660; run/ is root's (0755), run/ormixRelay the
//   relay's (0700), run/ormixGuard root's (0700).
//
// The relay's account and the shared group have no entry in the account database, so
// nothing depends on the machine's accounts; level 0's group is that of LevelZeroUser
// (nobody, as the sweeps take it), whose requests the security daemon serves. The tree's root and bin/ are
// root's and may be passed by all.
class CTreeLayout
{
public:
    enum Layout { OlderRelease, Current };

    static const uid_t RelayUser = 4271;
    static const gid_t SharedGroup = 4272;
    static const uid_t LevelZeroUser = CPopulatedTree::LevelZeroUser;

    // The group of level's tree (0 to 3).
    static gid_t levelGroup(int level);
    static QString name(Layout layout);

    // Gives the tree at root the owners and modes of the layout. Empty on success,
    // else what failed.
    static QString layOut(const QString& root, Layout layout);

    // The relay's account's groups: its own first, the shared group, every level's.
    static QVector<uint> relayGroups();

    // Runs a shell script as the account (its own group, the other groups given)
    // within the time; its exit code, -1 when it did not end.
    static int runAs(uid_t user, const QString& script, const QVector<uint>& groups = QVector<uint>(), int timeoutMs = 30000);
};
