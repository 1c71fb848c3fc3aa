#include "foundation/ZQEventMessage.h"

#include "foundation/ZQMessageCatalog.h"

ZQEventMessage::ZQEventMessage(uint32_t severity, uint32_t category, uint32_t messageId)
    : m_messageId(messageId), m_severity(severity), m_category(category) {}

ZQEventMessage::ZQEventMessage(uint32_t severity, uint32_t category, uint32_t messageId, const ZQString& s1)
    : m_messageId(messageId), m_severity(severity), m_category(category), m_inserts{s1} {}

ZQEventMessage::ZQEventMessage(uint32_t severity, uint32_t category, uint32_t messageId, const ZQString& s1,
                               const ZQString& s2)
    : m_messageId(messageId), m_severity(severity), m_category(category), m_inserts{s1, s2} {}

ZQEventMessage::ZQEventMessage(uint32_t severity, uint32_t category, uint32_t messageId, const ZQString& s1,
                               const ZQString& s2, const ZQString& s3)
    : m_messageId(messageId), m_severity(severity), m_category(category), m_inserts{s1, s2, s3} {}

ZQEventMessage::ZQEventMessage(uint32_t severity, uint32_t category, uint32_t messageId, const ZQString& s1,
                               const ZQString& s2, const ZQString& s3, const ZQString& s4)
    : m_messageId(messageId), m_severity(severity), m_category(category), m_inserts{s1, s2, s3, s4} {}

ZQString ZQEventMessage::getText() const {
    return ZQMessageCatalog::eventLogInstance()->formatArgs(m_messageId, m_inserts);
}
