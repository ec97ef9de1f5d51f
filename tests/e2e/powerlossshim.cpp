// Preloaded into the daemons and clients of a power-loss test (LD_PRELOAD), keeps a
// record of what the page cache would lose: every write to a regular file marks its
// inode written, every flush of one marks it flushed at its size then. The record is
// the file ORMIX_POWER_LOSS_LOG names, one line a call, appended by every process:
//   "W <device> <inode>"          bytes written, not on the disk yet
//   "F <device> <inode> <size>"   everything on the disk, the file this long
// CPowerLoss reads it after a kill and cuts every file back to what was flushed.
#undef _FORTIFY_SOURCE
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

int g_log = -1;

__attribute__((constructor)) void openLog()
{
    if (const char* path = ::getenv("ORMIX_POWER_LOSS_LOG"))
        g_log = int(::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
}

// One line, in one write: appends of the processes do not interleave.
void note(int fd, bool flushed)
{
    struct stat info {};
    if (g_log < 0 || fd == g_log || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return;
    char line[96];
    const int length = flushed
        ? std::snprintf(line, sizeof line, "F %llu %llu %lld\n", (unsigned long long)info.st_dev,
                        (unsigned long long)info.st_ino, (long long)info.st_size)
        : std::snprintf(line, sizeof line, "W %llu %llu\n", (unsigned long long)info.st_dev,
                        (unsigned long long)info.st_ino);
    ::syscall(SYS_write, g_log, line, size_t(length));
}

template<typename Call>
Call next(const char* name)
{
    return reinterpret_cast<Call>(::dlsym(RTLD_NEXT, name));
}

// The call's result, after noting what it did to fd; errno kept.
template<typename Result>
Result noted(Result result, int fd, bool flushed)
{
    const int error = errno;
    if (result >= 0)
        note(fd, flushed);
    errno = error;
    return result;
}

} // namespace

extern "C" ssize_t write(int fd, const void* buffer, size_t count)
{
    static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    return noted(real(fd, buffer, count), fd, false);
}

extern "C" ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset)
{
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    return noted(real(fd, buffer, count, offset), fd, false);
}

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) __attribute__((alias("pwrite64")));

extern "C" ssize_t writev(int fd, const struct iovec* vector, int count)
{
    static const auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
    return noted(real(fd, vector, count), fd, false);
}

extern "C" int ftruncate64(int fd, off64_t length)
{
    static const auto real = next<int (*)(int, off64_t)>("ftruncate64");
    return noted(real(fd, length), fd, false);
}

extern "C" int ftruncate(int fd, off_t length) __attribute__((alias("ftruncate64")));

extern "C" int fsync(int fd)
{
    static const auto real = next<int (*)(int)>("fsync");
    return noted(real(fd), fd, true);
}

extern "C" int fdatasync(int fd)
{
    static const auto real = next<int (*)(int)>("fdatasync");
    return noted(real(fd), fd, true);
}
