#pragma once

#include <QByteArray>
#include <QString>

// The key every local IPC protocol of the system proves itself with: a salt of 75
// printable ASCII characters and a one-byte mask (see CIpcProtocol::protectHash).
//
// It lives in "settings/ipc.key", root's, readable by the owner and the group only.
// The file is text, lines ending in LF (CR LF is accepted), blank lines and lines
// beginning with '#' ignored:
//
//     salt=<75 characters from '!' (0x21) to '~' (0x7e)>
//     mask=<the mask byte as two hexadecimal digits>
//
// Root makes it once, with random values, when it is missing, where the tree is laid
// out (ormixClient setup, a daemon's install or its start as root); ormixClient's other
// commands, root's included, only read it: a key made behind a running daemon's back
// would shut every client out of it. It is reached
// through the settings folder's descriptor and taken only as root's regular file with
// one link: a link, a pipe, a hard link or another account's file at its name is
// refused and nothing is written. There is no key but that file: a process without it
// talks to no one, and says so.
class CIpcKey
{
public:
    static const int SaltSize = 75;

    // An empty key, which no file holds and no process uses.
    CIpcKey()
        : m_mask(0)
    {
    }

    const QByteArray& salt() const { return m_salt; }
    quint8 mask() const { return m_mask; }

    static CIpcKey generate();

    // Empty on success, else what is wrong with the text; key is left alone then.
    static QString fromText(const QByteArray& text, CIpcKey* key);
    QByteArray toText() const;

    static QString filePath();

    // Reads the key file; a process running as root makes it when it is missing, as a
    // new file linked in under the name only while the name is free. Empty on success,
    // else the one line that names the file, why it cannot be had and what to do (run
    // setup as root); *key is left alone then. *made tells whether this call made it.
    static QString readOrCreate(CIpcKey* key, bool* made = nullptr);

    // Reads the key file and never makes it; as readOrCreate otherwise.
    static QString read(CIpcKey* key);

    // The process's key: readOrCreate on the first call, then the same answer. Null when
    // there is none, the line logged once and given in *refusal (where this account may
    // not read the settings, the line that said so).
    static const CIpcKey* shared(QString* refusal = nullptr);
    // As shared, for a program that never makes the key: read on the first call. The
    // first call of either decides what both answer from then on.
    static const CIpcKey* sharedReadOnly(QString* refusal = nullptr);
    // shared's line alone: empty when the process has its key.
    static QString sharedRefusal();

    bool operator==(const CIpcKey& other) const { return m_salt == other.m_salt && m_mask == other.m_mask; }
    bool operator!=(const CIpcKey& other) const { return !(*this == other); }

private:
    CIpcKey(const QByteArray& salt, quint8 mask);

    QByteArray m_salt;
    quint8 m_mask;
};
