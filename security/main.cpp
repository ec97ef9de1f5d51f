#include "csecuritydaemonipcserver.h"
#include "cipckey.h"
#include "daemon.h"
#include "localtimezone.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    Platform::fixLocalTimeZone();
    QCoreApplication application(argc, argv);
    // install lays the IPC key out, which only root makes.
    return daemonExec<CSecurityDaemonIpcServer>(&application, &CIpcKey::sharedRefusal);
}
