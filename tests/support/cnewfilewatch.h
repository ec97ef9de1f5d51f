#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

// Watches a folder as another local account could: every file that appears in it is
// looked at the moment it appears, before its maker can change it.
class CNewFileWatch
{
public:
    explicit CNewFileWatch(const QString& folder);
    ~CNewFileWatch();

    bool isValid() const { return m_fd >= 0; }

    // Runs the action on a thread of its own and gives the mode bits of the files
    // that appeared meanwhile, as they were when first seen; files gone by then are
    // left out.
    QList<uint> modesWhile(const std::function<void()>& action);

private:
    Q_DISABLE_COPY(CNewFileWatch)

    QByteArray m_folder;
    int m_fd = -1;
};
