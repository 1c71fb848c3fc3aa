#pragma once

#include <cstdint>
#include <string>

// The system event log of this platform. By default entries go to syslog (facility daemon) under the
// program's ident; when ZQ_EVENT_LOG names a file, each entry is appended to it as one line:
//   YYYY-MM-DDTHH:MM:SSZ <event type> <category> 0x<message id, 8 hex digits> <text>
// Event types: 1 error, 2 warning, 4 information, 8 audit success, 0 anything else.

// The syslog ident: "QuillaroAdmin" for the administration server, "Quillaro" otherwise (taken from the
// program's file name on first use unless set before).
void platformSetEventLogIdent(const char* ident);

// Writes one entry. The text is UTF-8; CR, LF and other control characters in it are escaped (\r, \n,
// \xNN) so that no text can forge a second entry. False when the entry could not be written.
bool platformReportEvent(uint16_t eventType, uint16_t category, uint32_t messageId, const std::string& text);

// The escaping applied to entry texts.
std::string platformEscapeEventText(const std::string& text);

// The text of a system error number: "<text> <number>", or the number alone when it has no text.
std::string platformErrorText(int error);

// Appends bytes to a file (created 0644 when missing) with one write; false on any failure.
bool platformAppendToFile(const std::string& path, const std::string& bytes);
