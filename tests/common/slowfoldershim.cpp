// Preloaded into a daemon (LD_PRELOAD), makes it the last of starts at once to make its
// own folder of run/ ("ormixRelay"): it has looked and found none, and its mkdirat of
// the folder waits until another start has made it (at most half a minute). Before it
// waits it makes the file the environment's SLOW_FOLDER_MARK names, so that a test
// releases the other starts only then. Every other mkdirat goes through at once.
#undef _FORTIFY_SOURCE
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using MakeAt = int (*)(int, const char*, mode_t);

const int WaitSteps = 3000;
const unsigned int StepMicroseconds = 10000;

void markWaiting()
{
    const char* mark = std::getenv("SLOW_FOLDER_MARK");
    const int fd = mark ? ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600) : -1;
    if (fd >= 0)
        ::close(fd);
}

} // namespace

extern "C" int mkdirat(int folder, const char* path, mode_t mode)
{
    if (std::strcmp(path, "ormixRelay") == 0) {
        markWaiting();
        struct stat made {};
        for (int step = 0; step < WaitSteps && ::fstatat(folder, path, &made, AT_SYMLINK_NOFOLLOW) != 0; ++step)
            ::usleep(StepMicroseconds);
    }
    return reinterpret_cast<MakeAt>(::dlsym(RTLD_NEXT, "mkdirat"))(folder, path, mode);
}
