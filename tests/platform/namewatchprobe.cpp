// Opens a file in a folder others may write after using up what the name watch needs:
// "instances" takes every inotify instance its account may have, "descriptors" every
// descriptor of the process. Prints the refusal; exit 0 when the open was refused, 1 when
// it was not, 2 when the limit could not be reached here.
// namewatchprobe instances|descriptors FOLDER NAME

#include "folderhandle.h"

#include <QByteArray>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

const int MaxTaken = 65536;

// Every instance the account may have, the descriptors allowed as many as may be.
bool takeInstances(int spare)
{
    struct rlimit descriptors {};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0) {
        descriptors.rlim_cur = descriptors.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &descriptors);
    }
    for (int taken = 0; taken < MaxTaken; ++taken) {
        if (::inotify_init1(IN_CLOEXEC) < 0)
            return errno == EMFILE && ::fcntl(spare, F_DUPFD_CLOEXEC, 0) >= 0;
    }
    return false;
}

// Every descriptor: none is left for the watch, which the open takes before the file.
bool takeDescriptors(int spare)
{
    const struct rlimit few { 64, 64 };
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0)
        return false;
    for (int taken = 0; taken < MaxTaken; ++taken) {
        if (::fcntl(spare, F_DUPFD_CLOEXEC, 0) < 0)
            return errno == EMFILE;
    }
    return false;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 4)
        return 3;
    const Platform::FolderHandle folder = Platform::FolderHandle::openTrusted(QString::fromLocal8Bit(argv[2]));
    if (!folder.isOpen())
        return 3;
    const bool instances = std::strcmp(argv[1], "instances") == 0;
    if (!(instances ? takeInstances(folder.descriptor()) : takeDescriptors(folder.descriptor())))
        return 2;
    QString refusal;
    const int fd = folder.open(QByteArray(argv[3]), O_RDONLY, Platform::FolderHandle::Expected { S_IFREG, 1,
                                                              Platform::FolderHandle::Expected::Anyone, 0 },
                               &refusal);
    std::fputs(refusal.toUtf8().constData(), stdout);
    return fd < 0 ? 0 : 1;
}
