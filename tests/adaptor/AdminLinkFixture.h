#pragma once

// A handshaken client at an administration command table: commands sent to the table as invoke messages, and
// the replies read back from the bytes the client wrote.

#include "ClientTestSupport.h"
#include "server/admin/ZQAdminCommandTable.h"

#include <gtest/gtest.h>

#include <vector>

namespace clienttest {

// An invoke message on stream 0 with a null command object and the texts as arguments.
inline ZQMsgPtr invoke(const char* name, double transactionId, std::vector<const char*> args = {}) {
    ZQAmfCommand c;
    c.setName(name);
    ZQAmfValue txn;
    txn.setNumber(transactionId);
    c.setTransactionId(txn);
    c.commandObject.setNull();
    for (const char* a : args) {
        ZQAmfValue v;
        v.setString(a);
        c.addArg(v);
    }
    ZQMsgPtr m = c.toMessage();
    m->setStreamId(0);
    return m;
}

class AdminLinkFixture : public ::testing::Test {
protected:
    void SetUp() override {
        useBuiltMessages();
        client = new TestClient;
        completeHandshake(*client, scheduler);
        reader.take(*client);
    }
    void TearDown() override {
        client->disconnect();
        scheduler.runAll();
    }

    // Runs the posted work a few rounds, completing writes, and returns the command replies written.
    std::vector<qltest::RtmpCommand> replies() {
        std::vector<qltest::RtmpCommand> out;
        for (int i = 0; i < 3; ++i) {
            scheduler.runPosted();
            for (auto& m : reader.take(*client))
                if (m.type == 20)
                    out.push_back(*qltest::RtmpCommand::parse(m));
            if (client->isWritePending())
                client->onWriteDone();
        }
        return out;
    }

    EventLogCapture events;
    ManualScheduler scheduler;
    TestClientPtr client;
    OutputReader reader;
    ZQAdminCommandTable table;
};

} // namespace clienttest
