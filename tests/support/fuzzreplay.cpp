// The driver of a fuzz harness in a build without libFuzzer: feeds inputs to the
// harness's LLVMFuzzerTestOneInput, one call each, as libFuzzer replays a corpus. With
// no argument, the files of the harness's seed folder (FUZZ_SEEDS), then a fixed set of
// generated inputs; else each file named, or each file of each folder named, so that an
// input a fuzzer saved can be run again under a debugger. A harness finds a fault by a
// trap or a sanitizer's report: the input being run is named first.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QStringList>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Enough for long runs by hand; small, so that each is quick.
const int GeneratedCount = 256;
const int GeneratedMaxSize = 2048;

const int FaultSignals[] = { SIGILL, SIGTRAP, SIGABRT, SIGSEGV, SIGBUS, SIGFPE };

char runningName[512];
struct sigaction earlier[NSIG];
int runCount = 0;

// Names the input that was running, then hands the signal on: to a sanitizer's handler
// where one was installed, else to the default action, which ends the process.
void onFault(int signal, siginfo_t* info, void* context)
{
    const char prefix[] = "fuzzreplay: the harness failed on input ";
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, prefix, sizeof(prefix) - 1);
    written = ::write(STDERR_FILENO, runningName, ::strlen(runningName));
    written = ::write(STDERR_FILENO, "\n", 1);
    const struct sigaction& before = earlier[signal];
    if ((before.sa_flags & SA_SIGINFO) && before.sa_sigaction) {
        before.sa_sigaction(signal, info, context);
        return;
    }
    if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
        before.sa_handler(signal);
        return;
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void catchFaults()
{
    struct sigaction action {};
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (const int signal : FaultSignals)
        ::sigaction(signal, &action, &earlier[signal]);
}

void run(const QString& name, const QByteArray& input)
{
    const QByteArray encoded = name.toLocal8Bit();
    ::strncpy(runningName, encoded.constData(), sizeof(runningName) - 1);
    ++runCount;
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.constData()), size_t(input.size()));
}

// False when a path can be read neither as a file nor as a folder.
bool runPath(const QString& path)
{
    QStringList files { path };
    if (QFileInfo(path).isDir()) {
        files.clear();
        const QDir folder(path);
        for (const QString& entry : folder.entryList(QDir::Files, QDir::Name))
            files.append(folder.filePath(entry));
    }
    for (const QString& file : files) {
        QFile input(file);
        if (!input.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "fuzzreplay: %s: %s\n", qPrintable(file), qPrintable(input.errorString()));
            return false;
        }
        run(file, input.readAll());
    }
    return true;
}

// The same inputs on every run: a failure is the harness's, not the draw's.
void runGenerated()
{
    QRandomGenerator random(1);
    for (int i = 0; i < GeneratedCount; ++i) {
        QByteArray input(int(random.bounded(GeneratedMaxSize + 1)), '\0');
        for (char& byte : input)
            byte = char(random.bounded(256));
        run(QStringLiteral("generated #%1").arg(i), input);
    }
}

} // namespace

int main(int argc, char* argv[])
{
    catchFaults();
    QStringList paths;
    for (int i = 1; i < argc; ++i)
        paths.append(QFile::decodeName(argv[i]));
    if (paths.isEmpty()) {
        // A harness without seeds has none yet: the generated inputs still run it.
        if (QFileInfo(QStringLiteral(FUZZ_SEEDS)).isDir() && !runPath(QStringLiteral(FUZZ_SEEDS)))
            return 1;
        runGenerated();
    }
    for (const QString& path : paths) {
        if (!runPath(path))
            return 1;
    }
    std::printf("fuzzreplay: %d inputs run\n", runCount);
    return 0;
}
