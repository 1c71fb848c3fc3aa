// Feeds arbitrary bytes to what a client reaches before it is accepted: the handshake and chunk decoder
// (with the writer answering it), the command parser on every decoded message, and the AMF0 reader.
// The first byte picks where the rest of the input starts: the handshake, chunks after a version 1
// handshake, or a bare AMF0 value.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/ZQException.h"
#include "net/ZQAmfArchive.h"
#include "net/ZQAmfCommand.h"
#include "net/ZQChunkStream.h"
#include "net/ZQMemoryDecoder.h"
#include "net/ZQMsgBuffer.h"

namespace {

uint32_t discard(void*, const uint8_t*, uint32_t count) {
    return count;
}

bool forward(void* context, int event, uintptr_t argument, uint32_t extra) {
    auto* writer = static_cast<ZQChunkStream*>(context);
    if (event == ZQPeerUserControl)
        return false;
    return writer->onPeerEvent(event, argument, extra);
}

void parseCommand(const ZQMsgPtr& m) {
    if (m->type() != ZQMsgCommand && m->type() != ZQMsgData)
        return;
    try {
        ZQAmfCommand command(m);
        ZQMsgPtr again = command.toMessage();
        (void)again;
    } catch (const ZQBreakConnection&) {
    }
}

void decodeStream(const uint8_t* data, size_t size, bool skipHandshake) {
    ZQChunkStream writer;
    writer.setIOCallback(&discard, nullptr);
    ZQMemoryDecoder memory;
    memory.decoder().setEventCallback(&forward, &writer);
    size_t at = 0;
    bool first = true;
    while (at < size || first) {
        size_t n = 0;
        if (first && skipHandshake) {
            memory.page()[0] = 1;
            n = 1;
        } else {
            n = size - at < ZQMemoryDecoder::kPageSize ? size - at : ZQMemoryDecoder::kPageSize;
            std::memcpy(memory.page(), data + at, n);
            at += n;
        }
        first = false;
        memory.setFill(uint32_t(n));
        bool more = true, error = false;
        while (more) {
            if (memory.decode(more, error))
                parseCommand(memory.takeMessage());
            if (error)
                return;
        }
        memory.decoder().sendAcknowledgement(1);
        for (int i = 0; i < 64; ++i) {
            bool wrote = false;
            ZQMsgBuffer* sent = writer.writeNext(wrote);
            if (sent)
                sent->release();
            if (!wrote)
                break;
        }
    }
}

void readAmf(const uint8_t* data, size_t size) {
    try {
        ZQAmfArchive archive(data, uint32_t(size));
        while (archive.remaining() > 0) {
            ZQAmfValue v;
            archive.serialize(v, false);
            ZQAmfArchive out;
            out.serialize(v, false);
        }
    } catch (const ZQBreakConnection&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    uint8_t mode = data[0] % 3;
    ++data;
    --size;
    if (mode == 0)
        decodeStream(data, size, false);
    else if (mode == 1)
        decodeStream(data, size, true);
    else
        readAmf(data, size);
    return 0;
}
