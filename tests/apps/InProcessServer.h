#pragma once

// A ZQServer run on a thread of the test, over the configuration ZQ_CONF_FILE names.

#include "server/ZQServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

namespace appstest {

// Makes the server and runs it until it reports itself running (a test failure when it does not).
inline void startInProcess(std::unique_ptr<ZQServer>& server, std::future<int>& result) {
    server = std::make_unique<ZQServer>();
    ZQServer* running = server.get();
    result = std::async(std::launch::async, [running] { return running->run(); });
    for (int i = 0; i < 3000 && !server->isRunning(); ++i)
        if (result.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready)
            break;
    ASSERT_TRUE(server->isRunning());
}

// Asks a started server to stop and waits for its run to return.
inline void stopInProcess(std::unique_ptr<ZQServer>& server, std::future<int>& result) {
    if (!server)
        return;
    server->requestStop();
    if (result.valid()) {
        EXPECT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    }
}

} // namespace appstest
