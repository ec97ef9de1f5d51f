#pragma once

#include <QByteArray>
#include <QDir>
#include <QStringList>

// A stand-in for ormixRoute in a test installation's bin folder: it prints what the
// test set, ends with the exit code set for its first argument, and records every
// call's arguments as one line joined by '|'.
class CFakeRoute
{
public:
    explicit CFakeRoute(const QString& binDir);

    void setOutput(const QByteArray& output) const;
    void setErrors(const QByteArray& errors) const;
    void setExitCode(const QString& firstArgument, int code) const;
    void setDelay(int seconds) const;
    QStringList calls() const;
    void removeProgram() const;

private:
    void write(const QString& name, const QByteArray& data) const;

    QDir m_dir;
};
