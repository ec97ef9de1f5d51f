/*
 * Runs the access-check window, whose scope ends before its resources are released.
 */
#include "globaldebug.h"
#include "mainwindow.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    Global::startFoundation();
    Q_INIT_RESOURCE(checkaccess);
    int code = 0;
    {
        MainWindow window;
        window.show();
        code = app.exec();
    }
    Q_CLEANUP_RESOURCE(checkaccess);
    return code;
}
