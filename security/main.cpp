#include "csecuritydaemonipcserver.h"
#include "daemon.h"
#include "localtimezone.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    Platform::fixLocalTimeZone();
    QCoreApplication application(argc, argv);
    return daemonExec<CSecurityDaemonIpcServer>(&application);
}
