#pragma once

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QStringList>

// Copies a folder tree into another folder one block of one file per call, so that a
// connection thread can copy a large message folder between its other work. Hidden
// files are copied too; a copy that fails or is abandoned removes what it wrote.
//
// Thread: a plain object used by one thread at a time.
class CDirCopy
{
public:
    CDirCopy();
    // Abandons an unfinished copy (its destination is removed).
    ~CDirCopy();

    // Abandons a running copy, creates the destination tree and lists the files to copy;
    // nothing is copied yet.
    void start(const QString& source, const QString& destination);
    // Copies the next block; call while isActive().
    void copyTick();
    // Abandons a running copy and removes its destination folder.
    void abort();
    // Copies block after block until the copy ends, pausing "Details/copySleep" between.
    void waitForCopy();

    // The whole tree in one call: empty on success, else the error text.
    static QString copy(const QString& source, const QString& destination);

    bool isActive() const { return m_active; }
    // Empty unless the current or last copy failed; kept until the next start.
    QString errorText() const { return m_errorText; }
    QDir destination() const { return m_destination; }

private:
    Q_DISABLE_COPY(CDirCopy)

    void collect(const QDir& source, const QDir& destination);
    bool openNextFile();
    void failWriting();
    void fail(const QString& text);
    void logProgress();

    QDir m_source;
    QDir m_destination;
    bool m_active = false;
    QString m_errorText;
    QStringList m_sourceFiles;
    QStringList m_destinationFiles;
    qint64 m_blockSize = 0;
    QByteArray m_buffer;
    QElapsedTimer m_progressTimer;
    qint64 m_copiedBytes = 0;
    qint64 m_totalBytes = 0;
    QFile m_sourceFile;
    QFile m_destinationFile;
};
