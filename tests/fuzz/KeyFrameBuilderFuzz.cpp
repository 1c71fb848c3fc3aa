// Feeds arbitrary bytes to the key-frame builder as a chain of recorded video messages: it must give either
// nothing or a key frame of codec 2 that decodes, and nothing may be read or written out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/ZQVideoCodec.h"
#include "net/ZQMsgBuffer.h"
#include "streams/ZQKeyFrameBuilder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Messages are separated by the byte sequence FF FF FF; the first byte of each is its frame type and
    // codec id, as in a recording.
    std::vector<ZQMsgPtr> frames;
    ZQVideoDecoder* probe = videoDecoderCreate(16, 16);
    if (!probe)
        abort();
    size_t start = 0;
    bool large = false;
    for (size_t i = 0; i <= size && frames.size() < 64; ++i) {
        bool end = i == size || (i + 2 < size && data[i] == 0xff && data[i + 1] == 0xff && data[i + 2] == 0xff);
        if (!end)
            continue;
        ZQMsgPtr m = ZQMsgPtr::adopt(newMsgBuffer());
        m->setType(9);
        m->resize(uint32_t(i - start));
        for (size_t k = start; k < i; ++k)
            m->data()[k - start] = data[k];
        // Big pictures only make each run slow; the codec's own target covers their headers.
        uint32_t type = 0, w = 0, h = 0;
        if (m->length() > 1 && videoDecoderReadHeader(probe, m->data() + 1, m->length() - 1, &type, &w, &h) == 0)
            large |= w > 256 || h > 256;
        frames.push_back(m);
        start = i + 3;
        i += 2;
    }
    videoDecoderDestroy(probe);
    if (large)
        return 0;
    ZQKeyFrameBuilder builder;
    ZQMsgPtr key = builder.buildKeyFrame(frames);
    if (!key)
        return 0;
    if (key->type() != 9 || key->length() < 2 || key->data()[0] != 0x12)
        abort();
    ZQVideoDecoder* check = videoDecoderCreate(builder.width(), builder.height());
    if (!check || videoDecoderDecode(check, key->data() + 1, key->length() - 1, nullptr) != 0)
        abort();
    videoDecoderDestroy(check);
    return 0;
}
