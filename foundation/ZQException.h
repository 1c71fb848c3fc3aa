#pragma once

#include "foundation/ZQString.h"

#include <cstdint>

// The system's thrown values: thrown by value and caught by type on a few boundaries. Where present, the
// message id names the event-log message that the catcher logs and reports.
class ZQException {
public:
    ZQException() = default;
    explicit ZQException(const ZQString& message) : m_message(message) {}
    ZQException(const ZQException&) = default;
    ZQException& operator=(const ZQException&) = default;
    virtual ~ZQException() = default;

    const ZQString& message() const { return m_message; }

private:
    ZQString m_message;
};

// A ZQException that carries an event-log message id.
class ZQMessageIdException : public ZQException {
public:
    explicit ZQMessageIdException(uint32_t messageId) : m_messageId(messageId) {}
    uint32_t messageId() const { return m_messageId; }

private:
    uint32_t m_messageId;
};

class ZQResourceLimitExceeded : public ZQMessageIdException {
public:
    explicit ZQResourceLimitExceeded(uint32_t messageId) : ZQMessageIdException(messageId) {}
};

class ZQAppLoadFailed : public ZQMessageIdException {
public:
    explicit ZQAppLoadFailed(uint32_t messageId) : ZQMessageIdException(messageId) {}
};

class ZQRejectConnection : public ZQMessageIdException {
public:
    explicit ZQRejectConnection(uint32_t messageId) : ZQMessageIdException(messageId) {}
};

// Ends the connection of the client whose input raised it (for example 0xc0000405, bad network data).
class ZQBreakConnection : public ZQMessageIdException {
public:
    explicit ZQBreakConnection(unsigned int messageId) : ZQMessageIdException(messageId) {}
};

class ZQInvalidAdminPriv : public ZQException {
public:
    ZQInvalidAdminPriv() = default;
};

class ZQJSOutOfMemory : public ZQException {
public:
    ZQJSOutOfMemory() = default;
    explicit ZQJSOutOfMemory(const ZQString& message) : ZQException(message) {}
};

class ZQJSLoadError : public ZQException {
public:
    ZQJSLoadError() = default;
    explicit ZQJSLoadError(const ZQString& message) : ZQException(message) {}
};
