#include "ctransport.h"
#include "daemon.h"

#include <QCoreApplication>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    return daemonExec<CTransport>(&application);
}
