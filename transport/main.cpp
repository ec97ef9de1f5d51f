#include "ctransport.h"
#include "cipckey.h"
#include "daemon.h"
#include "localtimezone.h"

#include <QCoreApplication>

#include <malloc.h>

int main(int argc, char* argv[])
{
    // Every compressed record borrows a few hundred KiB for zlib and gives them back.
    // With glibc's default thresholds each such free trims the thread's heap: an
    // madvise that stops every CPU to flush its TLB, several per message. The heaps
    // keep a few MiB instead, and blocks of up to an attachment part stay in them.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
    // glibc gives each thread an arena of its own, up to eight per core, and malloc_trim
    // never shrinks the top of any but the main one: after a burst of connection threads
    // every arena kept up to the trim threshold (hundreds of MiB). Four arenas bound that.
    mallopt(M_ARENA_MAX, 4);
    Platform::fixLocalTimeZone();
    QCoreApplication application(argc, argv);
    // install lays the IPC key out, which only root makes.
    return daemonExec<CTransport>(&application, &CIpcKey::sharedRefusal);
}
