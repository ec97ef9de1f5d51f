// ormixLogs: lists or unpacks a logs archive written by ormixGuard's log export, for
// support staff who receive one.
//
//   ormixLogs list <archive>
//   ormixLogs unpack <archive> <folder>

#include "clogsexport.h"

#include <QCoreApplication>
#include <QDir>
#include <QStringList>

#include <cstdio>

namespace {

void write(FILE* stream, const QString& text)
{
    std::fputs(text.toUtf8().constData(), stream);
}

int usage()
{
    write(stderr, QStringLiteral("Использование: ormixLogs list <архив> | ormixLogs unpack <архив> <каталог>\n"));
    return 2;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    CLogsExport archive;
    QString errors;
    if (arguments.size() == 3 && arguments.at(1) == QLatin1String("list")) {
        QStringList names;
        errors = archive.list(arguments.at(2), &names);
        for (const QString& name : qAsConst(names))
            write(stdout, name + QLatin1Char('\n'));
    } else if (arguments.size() == 4 && arguments.at(1) == QLatin1String("unpack")) {
        errors = archive.import(arguments.at(2), QDir(arguments.at(3)));
    } else {
        return usage();
    }
    if (errors.isEmpty())
        return 0;
    write(stderr, errors.endsWith(QLatin1Char('\n')) ? errors : errors + QLatin1Char('\n'));
    return 1;
}
