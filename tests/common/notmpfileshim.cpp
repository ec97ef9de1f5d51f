// Preloaded into a program (LD_PRELOAD), plays a file system that makes no unnamed
// files: every open with O_TMPFILE fails with EOPNOTSUPP, as on such a file system;
// every other open goes through.
#undef _FORTIFY_SOURCE
#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>

namespace {

using OpenAt = int (*)(int, const char*, int, ...);

int openWithout(int folder, const char* path, int flags, mode_t mode)
{
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return reinterpret_cast<OpenAt>(::dlsym(RTLD_NEXT, "openat"))(folder, path, flags, mode);
}

mode_t modeOf(int flags, va_list arguments)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(arguments, int)) : 0;
}

} // namespace

extern "C" int openat(int folder, const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return openWithout(folder, path, flags, mode);
}

// The same call under its large-file name.
extern "C" int openat64(int folder, const char* path, int flags, ...) __attribute__((alias("openat")));
