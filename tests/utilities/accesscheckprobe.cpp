// Runs the access check of one level choice in this process (started as another user
// by the tests) and prints each row as "<folder>|<error>", then "count <n>"; the
// texts of any message boxes go to stderr.
#include "cerrorlistmodel.h"
#include "cmodalanswerer.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    if (argc != 2)
        return 2;
    CModalAnswerer answerer;
    CErrorListModel model;
    const int count = model.check(QByteArray(argv[1]).toInt());
    for (int row = 0; row < model.rowCount(); ++row) {
        const QString line = model.index(row, 0).data().toString() + '|' + model.index(row, 1).data().toString();
        printf("%s\n", line.toUtf8().constData());
    }
    printf("count %d\n", count);
    for (const CModalAnswerer::Box& box : answerer.boxes)
        fprintf(stderr, "%s\n", box.text.toUtf8().constData());
    return 0;
}
