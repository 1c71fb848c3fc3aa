// The event-log message library: data only. Programs open it by absolute path and read the table; nothing
// here runs at load time (no constructors, no dependencies).
#include <cstdint>

#include "zqSrvMsgTable.inc"

#define ZQ_EXPORT __attribute__((visibility("default")))

extern "C" {

// The message table in the layout gen_messages.py writes and ZQMessageCatalog reads, and its size in bytes.
ZQ_EXPORT extern const unsigned char zqMessageTable[];
ZQ_EXPORT extern const uint32_t zqMessageTableSize;
// ELF has no version resource; this string stands in for it.
ZQ_EXPORT extern const char zqMessageLibraryVersion[];

alignas(4) const unsigned char zqMessageTable[] = {ZQ_MESSAGE_TABLE_BYTES};
const uint32_t zqMessageTableSize = ZQ_MESSAGE_TABLE_SIZE;
const char zqMessageLibraryVersion[] = "1.0.0.460";

// Version 1.0 as major << 16 | minor.
ZQ_EXPORT uint32_t getVers() { return 0x10000; }
}
