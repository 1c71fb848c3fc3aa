#pragma once

// Starts a detached thread running entry(argument). The termination signals (SIGTERM, SIGINT, SIGQUIT)
// are blocked in the new thread so that only the process's signal thread takes them. False when the
// system refuses the thread.
bool platformStartThread(void (*entry)(void*), void* argument);

// Blocks the termination signals in the calling thread (for the main thread before it starts others).
void platformBlockTerminationSignals();

// Sleeps the calling thread.
void platformSleepMs(unsigned int ms);
