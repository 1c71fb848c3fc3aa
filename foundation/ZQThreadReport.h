#pragma once

// Logs 0xc0000455 "Unknown exception caught in %1." (error, category 258) with the given insert, for an
// exception that escaped a thread function.
void reportUnknownThreadException(const char* where);
