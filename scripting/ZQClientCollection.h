#pragma once

#include <jsapi.h>

#include <cstdint>

// `application.clients`: an array-like view of the accepted clients' Client objects that answers every
// read from the application's table. The engine library is built without run-time type information, so
// the proxy lives in a file of its own built the same way, and reaches the table through the two
// functions below.
JSObject* newClientCollection(JSContext* cx, void* table);
// After this the collection reads as empty: its table is gone.
void detachClientCollection(JSObject* collection);

// Defined beside the application's table.
int32_t clientCollectionCount(void* table);
JSObject* clientCollectionAt(void* table, int32_t index);
