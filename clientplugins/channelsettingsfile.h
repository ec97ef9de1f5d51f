#pragma once

#include <QByteArray>
#include <QString>

// Reads a channel settings file for its editor: empty on success, else the text for the
// operator. A missing file is no error: *exists tells it apart, and bytes stay empty.
QString readChannelSettingsFile(const QString& path, QByteArray* bytes, bool* exists);
