#pragma once

#include <QString>
#include <QTemporaryDir>

// A power loss played on a disk that does not lose it: every process started after
// watch() keeps a record of its writes and flushes (the preloaded powerlossshim), and
// cut() then leaves of each file below a folder only what a flush put on the disk, as
// the page cache of a machine that loses its power does. Names stay as they are: a
// file named but not flushed comes back empty, as ext4 with delayed allocation leaves
// one. Lives in the main thread of a test.
class CPowerLoss
{
public:
    // shim: the path of the preloaded library.
    explicit CPowerLoss(const QString& shim);
    ~CPowerLoss();

    // Processes started from now on are recorded (LD_PRELOAD of this process's
    // environment, which they inherit).
    void watch();
    // Every regular file below folder written since its last flush goes back to its size
    // at that flush, or to nothing when it never had one: the files cut.
    QStringList cut(const QString& folder) const;

private:
    Q_DISABLE_COPY(CPowerLoss)

    QString m_shim;
    QTemporaryDir m_dir;
    QString m_log;
};
