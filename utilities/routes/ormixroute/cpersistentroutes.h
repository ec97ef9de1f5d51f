#pragma once

#include "croute.h"

// The persistent routes, put into the kernel at boot by "ormixRoute apply": the text
// file "persistentRoutes.conf" in the settings folder, one route a line,
// "<destination> <mask> <gateway> <metric>" (metric 0: none given). Lines that do not
// read as a route are reported and skipped. Routes are no secret: the file is readable
// by everyone, so that the route editor lists them for any user.
class CPersistentRoutes
{
public:
    static QString filePath();

    // False when the file exists but cannot be read (error says why); true otherwise,
    // with error naming the lines skipped, if any. A missing file is an empty table.
    bool load(QString* error);
    QString save() const;

    const CRouteList& routes() const { return m_routes; }
    // Replaces a route to the same network and mask, or appends it.
    void put(const CRoute& route);
    // Removes every route to the destination; the routes removed.
    CRouteList remove(const QHostAddress& destination);

private:
    CRouteList m_routes;
};
