// Loopback floor: what the kernel alone costs a sender that writes a live stream to many players on loopback,
// the way the server writes it (one send per player per round, rounds at a fixed interval, every player at the
// same rate), with nothing else done in user space. Sending threads share the players (each round split among
// them, as a server's workers share a round), others drain the players' ends with epoll as a player process
// would. Prints the sending threads' CPU time (user and system) per delivered MB: the least any server pays on
// this machine for the same bytes in sends of the same size. Loopback only; every run ends at its time bound.
//
// Usage: loopback_floor [-n PLAYERS] [-k KBIT_PER_SECOND] [-i ROUND_MS] [-d SECONDS] [-t READER_THREADS]
//                       [-s SENDING_THREADS]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

double threadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double threadSystemSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
}

int argument(int argc, char** argv, int& i) {
    if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", argv[i]);
        std::exit(2);
    }
    return std::atoi(argv[++i]);
}

} // namespace

int main(int argc, char** argv) {
    int players = 1000;
    int kbit = 1100;
    int roundMs = 350;
    int seconds = 15;
    int readers = 4;
    int senders = 1;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "-n")
            players = argument(argc, argv, i);
        else if (flag == "-k")
            kbit = argument(argc, argv, i);
        else if (flag == "-i")
            roundMs = argument(argc, argv, i);
        else if (flag == "-d")
            seconds = argument(argc, argv, i);
        else if (flag == "-t")
            readers = argument(argc, argv, i);
        else if (flag == "-s")
            senders = argument(argc, argv, i);
        else {
            std::fprintf(stderr, "usage: %s [-n PLAYERS] [-k KBIT_PER_SECOND] [-i ROUND_MS] [-d SECONDS] [-t THREADS] "
                         "[-s THREADS]\n",
                         argv[0]);
            return 2;
        }
    }
    if (players < 1 || players > 20000 || kbit < 1 || roundMs < 1 || seconds < 1 || seconds > 600 || readers < 1 ||
        readers > 64 || senders < 1 || senders > 64) {
        std::fprintf(stderr, "players 1-20000, rate and round above 0, seconds 1-600, threads 1-64\n");
        return 2;
    }
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, SOMAXCONN) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("listen");
        return 1;
    }
    std::vector<int> sending;
    std::vector<int> receiving;
    for (int i = 0; i < players; ++i) {
        int player = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (player < 0 || connect(player, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::perror("connect");
            return 1;
        }
        int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (server < 0) {
            std::perror("accept");
            return 1;
        }
        sending.push_back(server);
        receiving.push_back(player);
    }
    close(listener);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> received{0};
    std::vector<std::thread> drains;
    for (int t = 0; t < readers; ++t) {
        drains.emplace_back([&, t] {
            int set = epoll_create1(EPOLL_CLOEXEC);
            for (size_t i = size_t(t); i < receiving.size(); i += size_t(readers)) {
                epoll_event event{};
                event.events = EPOLLIN;
                event.data.fd = receiving[i];
                epoll_ctl(set, EPOLL_CTL_ADD, receiving[i], &event);
            }
            std::vector<char> buffer(256 * 1024);
            epoll_event ready[256];
            while (!stop.load()) {
                int n = epoll_wait(set, ready, 256, 100);
                for (int k = 0; k < n; ++k) {
                    ssize_t got = recv(ready[k].data.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                    if (got > 0)
                        received += uint64_t(got);
                }
            }
            close(set);
        });
    }

    // Each player's share of a round, sent in one send as the server's flush does.
    size_t roundBytes = size_t(int64_t(kbit) * 1000 / 8 * roundMs / 1000);
    std::vector<char> bytes(roundBytes, 0x5a);
    std::atomic<uint64_t> sent{0};
    std::atomic<uint64_t> shortSends{0};
    std::atomic<uint64_t> cpuMicros{0};
    std::atomic<uint64_t> systemMicros{0};
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::seconds(seconds);
    std::vector<std::thread> sendThreads;
    for (int t = 0; t < senders; ++t) {
        sendThreads.emplace_back([&, t] {
            double cpuStart = threadCpuSeconds();
            double systemStart = threadSystemSeconds();
            auto next = start;
            uint64_t mine = 0;
            uint64_t shorts = 0;
            while (std::chrono::steady_clock::now() < end) {
                for (size_t i = size_t(t); i < sending.size(); i += size_t(senders)) {
                    ssize_t n = send(sending[i], bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (n > 0)
                        mine += uint64_t(n);
                    if (n != ssize_t(bytes.size()))
                        ++shorts;
                }
                next += std::chrono::milliseconds(roundMs);
                std::this_thread::sleep_until(next);
            }
            sent += mine;
            shortSends += shorts;
            cpuMicros += uint64_t((threadCpuSeconds() - cpuStart) * 1e6);
            systemMicros += uint64_t((threadSystemSeconds() - systemStart) * 1e6);
        });
    }
    for (std::thread& sender : sendThreads)
        sender.join();
    double cpu = double(cpuMicros.load()) / 1e6;
    double system = double(systemMicros.load()) / 1e6;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    for (std::thread& drain : drains)
        drain.join();
    for (int fd : sending)
        close(fd);
    for (int fd : receiving)
        close(fd);

    double mb = double(sent.load()) / 1e6;
    std::printf("players: %d, %d kbit/s each, one send of %zu bytes per player every %d ms, %d sending thread(s)\n",
                players, kbit, roundBytes, roundMs, senders);
    std::printf("sent: %.1f MB in %.1f s (%.1f MB/s), %llu short sends; received %.1f MB\n", mb, wall, mb / wall,
                static_cast<unsigned long long>(shortSends.load()), double(received.load()) / 1e6);
    std::printf("sending threads' CPU: %.0f ms, %.3f ms per sent MB (system %.3f)\n", cpu * 1000,
                mb > 0 ? cpu * 1000 / mb : 0.0, mb > 0 ? system * 1000 / mb : 0.0);
    return 0;
}
