// Races the folder handle's check of a name after its open: a thread links a file from
// outside in at the name and removes the name again, in a loop, while the handle opens
// that name. Prints, for each kind of open, how many opens met the name and how many
// took the outside file. The kernel lowers the link count before a name being removed
// leaves its folder, so a look at the name can meet it with one link; the handle looks
// several times, which makes a taken open rare, not impossible.
//
//   folderracebench [opens per kind]   (default 20000; as root, which may link any file)
#include "folderhandle.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

QTextStream out(stdout);

struct Tally
{
    int met = 0;
    int taken = 0;
};

Tally race(const QByteArray& base, int flags, int opens)
{
    const QByteArray inside = base + "/inside";
    const QByteArray outside = base + "/outside/target";
    struct stat target {};
    if (::stat(outside.constData(), &target) != 0)
        return Tally();
    const Platform::FolderHandle folder = Platform::FolderHandle::openTrusted(QFile::decodeName(inside));
    std::atomic<bool> stop { false };
    std::thread linker([&]() {
        const QByteArray name = inside + "/name";
        while (!stop) {
            ::link(outside.constData(), name.constData());
            ::unlink(name.constData());
        }
    });
    Tally tally;
    for (int i = 0; i < opens; ++i) {
        const int fd = folder.open("name", flags, Platform::FolderHandle::Expected());
        if (fd < 0) {
            tally.met += errno != ENOENT;
            continue;
        }
        struct stat opened {};
        tally.taken += ::fstat(fd, &opened) == 0 && opened.st_ino == target.st_ino && opened.st_dev == target.st_dev;
        ::close(fd);
    }
    stop = true;
    linker.join();
    return tally;
}

} // namespace

int main(int argc, char* argv[])
{
    const int opens = argc > 1 ? QByteArray(argv[1]).toInt() : 20000;
    QTemporaryDir base;
    const QByteArray path = QFile::encodeName(base.path());
    if (!base.isValid() || ::mkdir((path + "/inside").constData(), 0755) != 0 || ::mkdir((path + "/outside").constData(), 0755) != 0)
        return 1;
    QFile target(base.filePath(QStringLiteral("outside/target")));
    if (!target.open(QIODevice::WriteOnly) || target.write("outside\n") != 8)
        return 1;
    target.close();
    const struct {
        const char* name;
        int flags;
    } kinds[] = { { "read", O_RDONLY }, { "write", O_WRONLY }, { "held", O_PATH } };
    for (const auto& kind : kinds) {
        const Tally tally = race(path, kind.flags, opens);
        out << kind.name << ": " << opens << " opens, the name met linked in " << tally.met << " times, the outside file taken "
            << tally.taken << " times" << Qt::endl;
    }
    return 0;
}
