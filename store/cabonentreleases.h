#pragma once

#include <QString>

// The release each abonent was last seen to run under a matched hash check, kept across
// restarts in "abonents.releases" in the data folder of secrecy level 0: a card that
// claims an older release is then not believed. Read and written whole at each use,
// under one process-wide mutex, so that the connection threads share it and an operator
// who deletes the file makes every abonent unknown again at once.
// Layout (no version): qint32 n, n x (QString filtered name, qint32 release); compressed.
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
    // The release recorded for the abonent's filtered name, UnknownRelease without one
    // (or when the file cannot be read).
    static int verified(const QString& filteredName);
    // Records the release; written only when it changes. Empty, or the error (logged).
    static QString setVerified(const QString& filteredName, int release);

private:
    CAbonentReleases() = delete;
};
