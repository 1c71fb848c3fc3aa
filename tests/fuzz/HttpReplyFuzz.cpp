// Feeds arbitrary bytes to the reader of an HTTP reply of an outbound connection, as a peer would send
// them: the status line, headers (Set-Cookie ones go into the connection's cookie jar, which is then
// read back into a Cookie header), and a body by length, chunked or until the end. The first byte picks
// the size of the reads the reply arrives in.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "net/ZQHttpRequest.h"
#include "net/ZQNetConnection.h"

namespace {

class Owner : public ZQNetConnectionOwner {
public:
    ZQString getFullName() override { return ZQString(u"app/_definst_"); }
    bool postEvent(int, const ZQRefObjectPtr&, const ZQRefObjectPtr&) override { return true; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    size_t slice = size_t(data[0]) * 17 + 1;
    ++data;
    --size;
    ZQRefPtr<ZQNetConnection> nc(new ZQNetConnection(ZQNetConnectionOwnerPtr(new Owner)));
    nc->connect(ZQMBString("http://www.example.com/gw"), nullptr, 0);
    ZQMsgPtr body;
    ZQHttpRequestPtr request(new ZQHttpRequest(ZQNetConnectionPtr(nc.get()), body, nc->getSerial(), 0));
    request->setTarget(nc->getHost(), nc->getPort(), nc->getPath());
    request->setCookieCallbacks(&ZQNetConnection::cookieHeaderCallback, &ZQNetConnection::setCookieCallback, nc.get());
    request->setState(ZQHttpRequest::kSent);
    size_t at = 0;
    bool refused = false;
    while (at < size) {
        size_t n = std::min({slice, size - at, size_t(ZQHttpRequest::kReadSize)});
        std::memcpy(request->readBuffer(), data + at, n);
        request->setFill(uint32_t(n));
        bool complete = request->parse(refused);
        at += n;
        if (complete || refused)
            break;
    }
    if (request->replyBytes() > ZQHttpRequest::kMaxReply)
        __builtin_trap();
    request->takeReply();
    request->buildHead();
    return 0;
}
