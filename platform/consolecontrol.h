#pragma once

// The requests to end or re-read that the operating system sends a daemon (interrupt
// from the terminal, terminate, quit, hang-up), handed to our handlers on a thread of
// their own. The signal handler itself only writes one byte into a pipe, so handlers
// may log, lock and call Qt.
namespace Platform {

enum class ControlEvent {
    Interrupt, // Ctrl+C in the terminal
    Terminate, // a request to end, from the service manager or kill
    Quit,      // Ctrl+\ in the terminal
    HangUp,    // the terminal went away, or a request to re-read the configuration
};

// Returns true when it dealt with the event; later-added handlers are asked first.
using ControlHandler = bool (*)(ControlEvent event);

// Takes the four signals over before any handler is there: until the first handler
// is added they wait in a queue instead of ending the process, and then reach it.
// For the first moments of a daemon. False when the signals could not be taken over.
bool holdControlSignals();

// Adds or removes a handler. The first added handler takes the four signals over, the
// last removed one gives them back. Removing waits until a handler call in progress
// has returned, so it must not be done from inside a handler. False when the signals
// could not be taken over.
bool setControlHandler(ControlHandler handler, bool add);

} // namespace Platform
