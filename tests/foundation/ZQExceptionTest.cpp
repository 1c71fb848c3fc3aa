#include "foundation/ZQException.h"

#include <gtest/gtest.h>

namespace {

TEST(ZQExceptionTest, CopiesKeepTheMessageIdAndCatchByBase) {
    ZQBreakConnection original(0xc0000405u);
    ZQBreakConnection copy(original);
    EXPECT_EQ(copy.messageId(), 0xc0000405u);
    EXPECT_TRUE(copy.message().isEmpty());

    try {
        throw ZQRejectConnection(0xc0000410u);
    } catch (const ZQMessageIdException& e) {
        EXPECT_EQ(e.messageId(), 0xc0000410u);
    }
    try {
        throw ZQJSLoadError(ZQString(u"main.asc: syntax error"));
    } catch (const ZQException& e) {
        EXPECT_EQ(e.message(), u"main.asc: syntax error");
    }
    bool caught = false;
    try {
        throw ZQInvalidAdminPriv();
    } catch (const ZQBreakConnection&) {
    } catch (const ZQException&) {
        caught = true;
    }
    EXPECT_TRUE(caught);
}

} // namespace
