// Connect/disconnect soak: one client at a time opens a loopback connection to a running server, finishes the
// handshake and a connect to an application, and closes, for a bounded number of cycles and seconds. Prints
// the cycles done, those that failed and the cycles per second. bench/connect_soak.sh starts the server and
// reads its memory and descriptors around it.
//
// Usage: connect_soak PORT [CYCLES] [SECONDS] [APP]

#include "tests/support/RtmpTestClient.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [CYCLES] [SECONDS] [APP]\n", argv[0]);
        return 2;
    }
    long port = std::strtol(argv[1], nullptr, 10);
    long cycles = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 100000;
    long seconds = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 600;
    std::string app = argc > 4 ? argv[4] : "live";
    if (port <= 0 || port > 65535 || cycles <= 0 || cycles > 10000000 || seconds <= 0 || seconds > 3600) {
        std::fprintf(stderr, "port 1-65535, cycles 1-10000000, seconds 1-3600\n");
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    auto end = start + std::chrono::seconds(seconds);
    long done = 0;
    long failed = 0;
    while (done < cycles && Clock::now() < end) {
        qltest::RtmpTestClient client;
        bool ok = client.open(uint16_t(port), 10000);
        if (ok) {
            auto reply = client.connectAndWait(app, 10000);
            ok = reply && reply->name == "_result";
        }
        client.close();
        ++done;
        if (!ok && ++failed > 100 && failed * 10 > done)
            break; // the server is not answering: no point in going on
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("cycles %ld failed %ld seconds %.1f cycles_per_second %.0f\n", done, failed, elapsed,
                elapsed > 0 ? done / elapsed : 0.0);
    return failed == 0 ? 0 : 1;
}
