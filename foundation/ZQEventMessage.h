#pragma once

#include "foundation/ZQString.h"

#include <cstdint>
#include <vector>

// How grave a report is; the numbers are those of the event-log records and of the levels log listeners get.
enum ZQSeverity : uint32_t {
    ZQSeveritySuccess = 0,
    ZQSeverityInfo = 1,
    ZQSeverityWarning = 2,
    ZQSeverityError = 3,
};

// One reportable event: a message id of the event-log table, a ZQSeverity, a category (257 to 270) and up
// to four inserts for "%1" to "%4". Built on the stack and handed to ZQLogger::instance()->report().
class ZQEventMessage {
public:
    ZQEventMessage(uint32_t severity, uint32_t category, uint32_t messageId);
    ZQEventMessage(uint32_t severity, uint32_t category, uint32_t messageId, const ZQString& s1);
    ZQEventMessage(uint32_t severity, uint32_t category, uint32_t messageId, const ZQString& s1, const ZQString& s2);
    ZQEventMessage(uint32_t severity, uint32_t category, uint32_t messageId, const ZQString& s1, const ZQString& s2,
                   const ZQString& s3);
    ZQEventMessage(uint32_t severity, uint32_t category, uint32_t messageId, const ZQString& s1, const ZQString& s2,
                   const ZQString& s3, const ZQString& s4);
    virtual ~ZQEventMessage() = default;

    uint32_t messageId() const { return m_messageId; }
    uint32_t severity() const { return m_severity; }
    uint32_t category() const { return m_category; }
    const std::vector<ZQString>& inserts() const { return m_inserts; }

    // The id's text from the event-log catalog with the inserts in place; empty when the message library
    // is missing or lacks the id.
    ZQString getText() const;

private:
    uint32_t m_messageId;
    uint32_t m_severity;
    uint32_t m_category;
    std::vector<ZQString> m_inserts;
};

// The severity subclasses take (category, message id, inserts...).
class ZQErrorMessage : public ZQEventMessage {
public:
    template <class... Inserts>
    ZQErrorMessage(uint32_t category, uint32_t messageId, const Inserts&... inserts)
        : ZQEventMessage(ZQSeverityError, category, messageId, ZQString(inserts)...) {}
};

class ZQWarningMessage : public ZQEventMessage {
public:
    template <class... Inserts>
    ZQWarningMessage(uint32_t category, uint32_t messageId, const Inserts&... inserts)
        : ZQEventMessage(ZQSeverityWarning, category, messageId, ZQString(inserts)...) {}
};

class ZQInfoMessage : public ZQEventMessage {
public:
    template <class... Inserts>
    ZQInfoMessage(uint32_t category, uint32_t messageId, const Inserts&... inserts)
        : ZQEventMessage(ZQSeverityInfo, category, messageId, ZQString(inserts)...) {}
};
