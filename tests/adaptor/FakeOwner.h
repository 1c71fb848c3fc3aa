#pragma once

#include "server/ZQClientOwner.h"

namespace clienttest {

// An application instance as a client sees it, with settable answers.
class FakeOwner : public ZQClientOwner {
public:
    bool isAdminInstance() override { return admin; }
    ZQResourceLimitsPtr getResourceLimits() override { return limits; }
    void getBandwidthCaps(int32_t& out, int32_t& in) override {
        out = capOut;
        in = capIn;
    }
    ZQString getFullName() override { return u"app/_definst_"; }
    bool admin = false;
    ZQResourceLimitsPtr limits;
    int32_t capOut = 0, capIn = 0;
};

} // namespace clienttest
