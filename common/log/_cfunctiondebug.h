#pragma once

#include <QString>

// Scope tracer: "<signature> {" and "<signature> }" with "Debug/all", otherwise the
// signature joins the ring of the 64 most recently entered functions.
class _CFunctionDebug
{
public:
    explicit _CFunctionDebug(const char* signature);
    _CFunctionDebug(const char* file, int line, const char* function);
    ~_CFunctionDebug();

private:
    Q_DISABLE_COPY(_CFunctionDebug)
    void enter(const QString& name);

    QString m_name;
};

#define ORMIX_TRACE _CFunctionDebug _functionDebug(Q_FUNC_INFO)
