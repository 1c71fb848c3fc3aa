// Feeds arbitrary bytes to the decoder as a sequence of pictures: every result must be one of the codec's
// codes, and nothing may be read or written out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/ZQVideoCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    // The first two bytes choose the decoder's size, so that headers both match and differ.
    uint32_t width = 1 + data[0] % 96, height = 1 + data[1] % 96;
    data += 2;
    size -= 2;
    ZQVideoDecoder* d = videoDecoderCreate(width, height);
    if (!d)
        abort();
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    ZQVideoPicture picture{3, width, height, 0, width * 4, pixels.data()};
    // Pictures are separated by the byte sequence FF FF FF; each goes to the decoder in an exact-size copy.
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        bool end = i == size || (i + 2 < size && data[i] == 0xff && data[i + 1] == 0xff && data[i + 2] == 0xff);
        if (!end)
            continue;
        std::vector<uint8_t> body(data + start, data + i);
        uint32_t type = 9, w = 0, h = 0;
        uint32_t code = videoDecoderReadHeader(d, body.data(), static_cast<uint32_t>(body.size()), &type, &w, &h);
        if (code != 0 && code != 4 && code != 12)
            abort();
        code = videoDecoderDecode(d, body.data(), static_cast<uint32_t>(body.size()), &picture);
        if (code != 0 && code != 4 && code != 12 && code != 30 && code != 44)
            abort();
        start = i + 3;
        i += 2;
    }
    videoDecoderDestroy(d);
    return 0;
}
