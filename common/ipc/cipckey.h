#pragma once

#include <QByteArray>
#include <QString>

// The key every local IPC protocol of the system proves itself with: a salt of 75
// printable ASCII characters and a one-byte mask (see CIpcProtocol::protectHash).
//
// It lives in "settings/ipc.key", readable by the owner and the group only. The file
// is text, lines ending in LF (CR LF is accepted), blank lines and lines beginning
// with '#' ignored:
//
//     salt=<75 characters from '!' (0x21) to '~' (0x7e)>
//     mask=<the mask byte as two hexadecimal digits>
//
// The first process that needs the key and finds no file creates it with random
// values; every other process reads it.
class CIpcKey
{
public:
    static const int SaltSize = 75;

    const QByteArray& salt() const { return m_salt; }
    quint8 mask() const { return m_mask; }

    // The key compiled into every program, used when the file cannot be had.
    static CIpcKey builtIn();
    static CIpcKey generate();

    // Empty on success, else what is wrong with the text; key is left alone then.
    static QString fromText(const QByteArray& text, CIpcKey* key);
    QByteArray toText() const;

    static QString filePath();

    // Reads the key file, creating it when it is missing. Falls back to the built-in
    // key, with a warning in the log, when the file can be neither read nor made.
    static CIpcKey readOrCreate();

    // The process's key: readOrCreate on the first call, then the same key.
    static const CIpcKey& shared();

    bool operator==(const CIpcKey& other) const { return m_salt == other.m_salt && m_mask == other.m_mask; }
    bool operator!=(const CIpcKey& other) const { return !(*this == other); }

private:
    CIpcKey(const QByteArray& salt, quint8 mask);

    QByteArray m_salt;
    quint8 m_mask;
};
