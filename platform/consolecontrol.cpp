#include "consolecontrol.h"

#include <QMutex>
#include <QThread>
#include <QVector>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace Platform {
namespace {

const int Signals[] = { SIGINT, SIGTERM, SIGQUIT, SIGHUP };
const int SignalCount = int(sizeof(Signals) / sizeof(Signals[0]));
const unsigned char StopByte = 0;

volatile sig_atomic_t g_writeEnd = -1;
int g_readEnd = -1;
struct sigaction g_previous[SignalCount];

QMutex g_lifeMutex; // one change of the handler list at a time; owns the pipe and the thread
QMutex g_callMutex; // the handler list; held while handlers run, so that a removal waits for them
QVector<ControlHandler> g_handlers;
std::unique_ptr<QThread> g_thread;

extern "C" void onSignal(int number)
{
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    if (::write(g_writeEnd, &byte, 1) < 0) {
        // The pipe is full: the requests already queued will do.
    }
    errno = savedErrno;
}

bool eventOf(int number, ControlEvent* event)
{
    switch (number) {
    case SIGINT: *event = ControlEvent::Interrupt; return true;
    case SIGTERM: *event = ControlEvent::Terminate; return true;
    case SIGQUIT: *event = ControlEvent::Quit; return true;
    case SIGHUP: *event = ControlEvent::HangUp; return true;
    default: return false;
    }
}

void dispatch(ControlEvent event)
{
    QMutexLocker call(&g_callMutex);
    for (auto it = g_handlers.crbegin(); it != g_handlers.crend(); ++it) {
        if ((*it)(event))
            return;
    }
}

void readSignals(int readEnd)
{
    for (;;) {
        unsigned char byte = StopByte;
        const ssize_t done = ::read(readEnd, &byte, 1);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0 || byte == StopByte)
            return;
        ControlEvent event;
        if (eventOf(byte, &event))
            dispatch(event);
    }
}

void closePipe()
{
    ::close(g_readEnd);
    ::close(g_writeEnd);
    g_readEnd = -1;
    g_writeEnd = -1;
}

// Runs under g_lifeMutex: from here on the four signals only queue a byte each.
bool routeSignals()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    g_readEnd = ends[0];
    g_writeEnd = ends[1];
    if (::fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0) {
        closePipe();
        return false;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < SignalCount; ++i)
        ::sigaction(Signals[i], &action, &g_previous[i]);
    return true;
}

// Runs under g_lifeMutex: the queued signals and those to come reach the handlers.
bool takeSignals()
{
    if (g_writeEnd < 0 && !routeSignals())
        return false;
    g_thread.reset(QThread::create(readSignals, int(g_readEnd)));
    g_thread->start();
    return true;
}

// Runs under g_lifeMutex after the last handler went.
void giveSignalsBack()
{
    for (int i = 0; i < SignalCount; ++i)
        ::sigaction(Signals[i], &g_previous[i], nullptr);
    const unsigned char byte = StopByte;
    // A full pipe is being emptied by the thread: try again shortly.
    while (::write(g_writeEnd, &byte, 1) < 0 && (errno == EINTR || errno == EAGAIN))
        QThread::msleep(1);
    g_thread->wait();
    g_thread.reset();
    closePipe();
}

} // namespace

bool holdControlSignals()
{
    QMutexLocker life(&g_lifeMutex);
    return g_writeEnd >= 0 || routeSignals();
}

bool setControlHandler(ControlHandler handler, bool add)
{
    QMutexLocker life(&g_lifeMutex);
    bool emptied = false;
    {
        QMutexLocker call(&g_callMutex);
        if (add)
            g_handlers.append(handler);
        else if (!g_handlers.removeOne(handler))
            return false;
        emptied = g_handlers.isEmpty();
    }
    if (emptied)
        giveSignalsBack();
    if (!add || g_thread || takeSignals())
        return true;
    QMutexLocker call(&g_callMutex);
    g_handlers.removeOne(handler);
    return false;
}

} // namespace Platform
