#pragma once

#include "croute.h"

// The persistent routes, put into the kernel at boot by "ormixRoute apply": the text
// file "persistentRoutes.conf" in the settings folder, one route a line,
// "<destination> <mask> <gateway> <metric>" (metric 0: none given). Lines that do not
// read as a route are reported by number and skipped. Routes are no secret: the file is
// readable by every user through the folder's group, so that the route editor lists
// them for any user. Only root writes it, and it is taken only as root's regular file
// with one name.
class CPersistentRoutes
{
public:
    static QString filePath();

    // False when the file exists but cannot be read or is not root's own (error names
    // it and says why, never what it holds); true otherwise, with error naming the
    // lines skipped, if any. A missing file is an empty table.
    bool load(QString* error);
    QString save() const;

    const CRouteList& routes() const { return m_routes; }
    // Replaces a route to the same network and mask, or appends it.
    void put(const CRoute& route);
    // Removes every route to the destination; the routes removed.
    CRouteList remove(const QHostAddress& destination);

private:
    // The bytes of the file, empty when it is missing; empty on success, else why not.
    static QString readTable(QByteArray* content);

    CRouteList m_routes;
};
