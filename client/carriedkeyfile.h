#pragma once

#include <QByteArray>
#include <QString>

// The file root carries an abonent's key in between two stations. Whoever else could
// have read it knows the key, and whoever could have written it chose it: root makes
// it as a new file of its own and takes one only where no other account could have
// done either. Each returns the reason in the words of a line, empty on success.
namespace CarriedKeyFile {

// Writes the key's text to path: a new file, the owner's alone, never through a link.
QString write(const QString& path, const QByteArray& key);
// Reads at most maxSize bytes of the file at path, only when it is root's own, not a
// link, of one name, without any right of its group or others, and no other account
// may replace it or a folder on its way (the folders as they are, once links to them
// are followed; a sticky folder of root's keeps others to their own entries).
QString read(const QString& path, qint64 maxSize, QByteArray* text);

} // namespace CarriedKeyFile
