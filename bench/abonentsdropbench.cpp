// A drop of many names on a group of the directory and their removal again, as the
// route and abonent windows do: the wall time of each size. Linear work takes about
// twice as long for twice the names.
//   build/bench/abonentsdropbench [names...]   (default 10000 20000 40000)
#include "cabonentsmodel.h"
#include "ctestinstallation.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QElapsedTimer>
#include <QMimeData>

#include <cstdio>

namespace {

// The drag layout: a count, then (top-level row, name) per entry.
QByteArray dragBytes(int count, qint32 row)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << qint32(count);
    for (int i = 0; i < count; ++i)
        out << row << QStringLiteral("Абонент %1").arg(i);
    return bytes;
}

// Milliseconds to add the names to a group and remove them again.
qint64 dropTime(int count)
{
    QMimeData added;
    added.setData(CAbonentsModel::MimeType, dragBytes(count, -1));
    QMimeData removed;
    removed.setData(CAbonentsModel::MimeType, dragBytes(count, 0));
    CAbonentsModel model;
    model.setData(model.addGroup(), QStringLiteral("Г"), Qt::EditRole);
    QElapsedTimer clock;
    clock.start();
    model.addAbonentsToGroup(model.index(0, 0), &added);
    model.removeAbonentsFromGroup(&removed);
    return clock.elapsed();
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    CTestInstallation tree;
    QList<int> counts;
    for (const QString& argument : app.arguments().mid(1))
        counts.append(argument.toInt());
    if (counts.isEmpty())
        counts = { 10000, 20000, 40000 };
    for (int count : qAsConst(counts))
        std::printf("%d names: %lld ms\n", count, static_cast<long long>(dropTime(count)));
    return 0;
}
