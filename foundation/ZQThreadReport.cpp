#include "foundation/ZQThreadReport.h"

#include "foundation/ZQEventMessage.h"
#include "foundation/ZQLogger.h"

namespace {

constexpr uint32_t kUnknownExceptionCaught = 0xc0000455u;
constexpr uint32_t kCategoryServer = 258;

} // namespace

void reportUnknownThreadException(const char* where) {
    // Called from a catch-all at the top of a thread: a failing report must not end the thread early.
    try {
        ZQLogger::instance()->report(ZQErrorMessage(kCategoryServer, kUnknownExceptionCaught, where));
    } catch (...) {
    }
}
