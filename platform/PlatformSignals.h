#pragma once

// Process signals are never handled in a signal handler: the stop signals are blocked in every
// thread and taken by one thread that waits for them and calls back in ordinary thread context.

#include <functional>

namespace platform {

// Blocks SIGTERM, SIGINT, SIGQUIT and SIGHUP in the calling thread (threads made later inherit
// the mask) and ignores SIGPIPE and SIGXFSZ, so a closed peer or a file-size limit shows as a
// failed write. Call at the top of main, before any thread exists.
void blockProcessSignals();

// Starts the signal thread; every stop signal that arrives calls the handler with its number.
// Returns false when a thread is already running or none could be made.
bool startSignalThread(std::function<void(int)> handler);

// Ends the signal thread (waiting for a handler that is running); a no-op when none runs.
void stopSignalThread();

// Restores the default mask and dispositions; used in a child just before it executes a program.
void resetSignalsForExec();

} // namespace platform
