#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "foundation/ZQCondition.h"
#include "foundation/ZQLock.h"
#include "foundation/ZQString.h"
#include "server/ZQServerLifecycle.h"

class ZQAdminAdaptor;
class ZQAdminConnector;

// The administration server object: owns the "admin" adaptor and the "admin" connector, starts and stops
// them and runs the command loop (0 abort -> 100, 2 shut down -> 99).
class ZQAdminServer : public ZQServerLifecycle {
public:
    static constexpr uint32_t kAbort = 0;
    static constexpr uint32_t kShutdown = 2;

    ZQAdminServer();
    ~ZQAdminServer() override;
    ZQAdminServer(const ZQAdminServer&) = delete;
    ZQAdminServer& operator=(const ZQAdminServer&) = delete;

    static ZQAdminServer* instance();

    void createAdaptors();
    void createConnectors();
    bool init();
    ZQAdminConnector* findConnector(const ZQString& name);
    ZQAdminAdaptor* findAdaptor(const ZQString& name);
    bool start();
    bool shutdown();
    bool release();
    int run() override;
    bool takeCommand(uint32_t& command);
    bool postCommand(uint32_t command);
    bool requestAbort();
    bool requestStop() override;
    bool safeToDelete() const override;

    bool isRunning();
    // Test support: the one-shot stop and abort flags are process-wide; tests that make several servers
    // in one process clear them between runs.
    static void resetRequestsForTest();

private:
    ZQLock loopLock_;
    ZQLock queueLock_; // guards commands_
    ZQCondition commandSignal_;
    std::vector<uint32_t> commands_;
    std::map<ZQString, ZQAdminAdaptor*> adaptors_;
    std::map<ZQString, ZQAdminConnector*> connectors_;
    ZQString serverName_;
    std::atomic<uint8_t> running_{0}; // read by other threads (isRunning)
    bool safeToDelete_ = true;
};
