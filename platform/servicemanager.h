#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The service manager (systemd): services are unit files in the unit folder, and a
// service started with Type=notify reports its state over a datagram socket.
namespace Platform {

// The unit confines every daemon as far as the manager can: the system read-only but
// for one folder, no home folders, a private /tmp, no kernel or control-group
// settings, no set-id files, a system-service set of calls, local, IP and netlink
// sockets only, and a umask without rights for others.
struct ServiceDescription
{
    QString name;        // the unit is "<name>.service"
    QString displayName;
    QString description;
    QString programPath; // absolute
    QString account;       // the account it runs as; empty: root
    QString writableFolder; // absolute: the one folder it may change
    // The capabilities it keeps; none: it can never gain one, not through a set-uid
    // program either.
    QStringList capabilities;
    bool serialLines = false;     // it opens serial devices, else it sees none
    bool localNetworkOnly = false; // it talks only to the local host
};

// Which step of an install or a removal failed, named after the steps the daemons
// report, and the system's error number.
struct ServiceManagerResult
{
    enum Failure { NoFailure, ManagerFailed, CreateFailed, OpenFailed, DeleteFailed };

    Failure failure = NoFailure;
    int systemError = 0;
};

// "/etc/systemd/system", or the folder that ORMIX_UNIT_DIR names.
QString serviceUnitDir();
// The unit file of the service name in that folder.
QString serviceUnitPath(const QString& name);

// Whether services may be installed and removed here: ManagerFailed, with the system's
// error number, when the unit folder cannot be changed.
ServiceManagerResult openServiceManager();
// Writes the unit file; an existing one is left alone and reported as CreateFailed.
// Nothing is enabled or started.
ServiceManagerResult installService(const ServiceDescription& service);
// Whether there is an entry at the unit's path; *program gets the program its
// ExecStart= runs (empty when the entry holds none), so that an install can say for
// which tree the service is there.
bool findService(const QString& name, QString* program);
// Deletes the unit file; a running service goes on running.
ServiceManagerResult removeService(const QString& name);

// Whether the service manager started this process as a service that reports its
// state (NOTIFY_SOCKET is set).
bool isManagedService();
// Sends one state report ("READY=1", "STOPPING=1") to the service manager. Returns 0,
// or the system's error number when the report could not be sent.
int notifyServiceManager(const QByteArray& state);

} // namespace Platform
