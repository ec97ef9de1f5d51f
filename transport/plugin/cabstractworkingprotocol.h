#pragma once

#include <QString>

// The operator's work log: one short line per event an operator cares about.
//
// Thread: write may be called from any thread; each call is one whole line.
class CAbstractWorkingProtocol
{
public:
    enum Type {
        Plain = 0,
        Warning = 1,
        Error = 2
    };

    virtual ~CAbstractWorkingProtocol() = default;

    // source: a channel's or an abonent's name, or empty. A failure is never reported
    // to the caller.
    virtual void write(Type type, const QString& source, const QString& text) = 0;
};
