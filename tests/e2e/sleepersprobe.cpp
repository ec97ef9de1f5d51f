// A crowd of idle processes for the tests that must hold on a busy machine:
// "sleepersprobe N" starts up to N children that only wait, prints "ready <count>"
// with the number it could start, and ends, and they with it, when its standard input
// closes. Children die with it however it ends. No Qt: each fork copies little.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    const int wanted = argc > 1 ? std::atoi(argv[1]) : 0;
    const pid_t parent = ::getpid();
    int started = 0;
    for (; started < wanted; ++started) {
        const pid_t child = ::fork();
        if (child < 0)
            break;
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The parent may have ended before the line above.
            if (::getppid() != parent)
                ::_exit(0);
            for (;;)
                ::pause();
        }
    }
    std::printf("ready %d\n", started);
    std::fflush(stdout);
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}
