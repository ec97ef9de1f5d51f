#pragma once

#include <QHash>
#include <QString>

#include <functional>

// The release each abonent was last seen to run under a matched hash check, kept across
// restarts in "abonents.releases" of the relay's own folder (CRelayRecord), which only
// root and the relay's account write: a card that claims another release is then not
// believed. Read and written whole at each use, under one process-wide mutex and the
// record's lock, so that the connection threads and root's commands share it, and root,
// removing the file, makes every abonent unknown again at once. A record that cannot be read holds back every abonent (it may
// have held any) until root removes it.
// Layout: quint32 magic "orel", qint32 version 1, qint32 n, n x (QString filtered name,
// qint32 release).
// Thread: any.
class CAbonentReleases
{
public:
    enum Release {
        UnknownRelease = 0,
        PreviousRelease = 1, // sends no hash check after its control packets
        CheckingRelease = 2
    };

    static QString filePath();
    // The release recorded for the abonent's filtered name, UnknownRelease without one;
    // CheckingRelease with *error when the record cannot be read.
    static int verified(const QString& filteredName, QString* error = nullptr);
    // Records the release; written only when it changes, never over a record that
    // cannot be read. Empty, or the error.
    static QString setVerified(const QString& filteredName, int release);
    // Reads every record, lets edit change them (false: leave the file as it is) and
    // writes them back, under the record's lock (CRelayRecord::underLock); never over a
    // record that cannot be read. Empty, or the error.
    static QString change(const std::function<bool(QHash<QString, int>* releases)>& edit);

private:
    CAbonentReleases() = delete;
};
