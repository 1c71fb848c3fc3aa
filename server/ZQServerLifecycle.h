#pragma once

// The life of a server object as the service module drives it, shared by both programs: made
// (only laid out), run until it stops, asked to stop from another thread.
class ZQServerLifecycle {
public:
    virtual ~ZQServerLifecycle() = default;

    // Starts, waits for commands and stops: 99 after an orderly stop, 100 when the start failed.
    virtual int run() = 0;
    // Accepted once; true when this call started the stop.
    virtual bool requestStop() = 0;
    // False while a thread of the server may still use it (a stop that failed or did not end in
    // time, a failed start): the object is then never deleted and the process ends around it.
    virtual bool safeToDelete() const = 0;
};
