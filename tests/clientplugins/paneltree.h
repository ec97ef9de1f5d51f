#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

// The installation tree of a panel test: the folder above the test program's own bin/.
// A library loaded with QLibrary finds its folders from the program's location, so each
// panel test program is built into a tree of its own and works in its "settings/".
namespace PanelTree {

QString root();
QString settingsPath(const QString& name);
// The user's own configuration folder of the test ($XDG_CONFIG_HOME, set by reset):
// where the desktop settings lie, never the tester's.
QString configHome();
// Empties settings/, the data tree of level 0 (where the log and settings.ini's right
// to be written come from) and the user's configuration folder.
void reset();
// With a modification time when given (the panels read a file again only when it is newer).
void write(const QString& name, const QByteArray& bytes, const QDateTime& modified = QDateTime());
QByteArray read(const QString& name);
QByteArray readFile(const QString& path);

} // namespace PanelTree
