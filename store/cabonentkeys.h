#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <functional>

// The secret each abonent link may share, set by root on both stations: a connection
// with an abonent that has one proves it both ways before anything of the peer is
// believed. Kept in "abonents.keys" of the relay's own folder (CRelayRecord), which no
// level's operator reads, read whole at each connection, so that a key set or removed
// counts from the next one. Keys are never logged.
// Layout: quint32 magic "okey", qint32 version 1, qint32 n, n x (QString filtered name,
// QByteArray key).
// Thread: any.
class CAbonentKeys
{
public:
    enum { KeyBytes = 32, MaxKeyBytes = 64 };

    static QString filePath();
    // A new random key of KeyBytes.
    static QByteArray newKey();
    // Every key by filtered name. false with *error when the keys cannot be read: then
    // no abonent may be taken for verified nor for one without a key.
    static bool read(QHash<QString, QByteArray>* keys, QString* error);
    // Sets the abonent's key, or removes it when key is empty. Empty, or the error.
    static QString set(const QString& filteredName, const QByteArray& key);
    // Reads every key, lets edit change them (false: leave the record as it is) and
    // writes them back, under the record's lock (CRelayRecord::underLock). A record that
    // cannot be read is left alone: a key is never dropped unseen. Empty, or the error.
    static QString change(const std::function<bool(QHash<QString, QByteArray>* keys)>& edit);

    // The key's text in a file handed to the other station, and back: hex digits on one
    // line. Empty when the text holds no key of KeyBytes to MaxKeyBytes.
    static QByteArray keyFileText(const QByteArray& key);
    static QByteArray keyFromFileText(const QByteArray& text);

private:
    CAbonentKeys() = delete;
};
