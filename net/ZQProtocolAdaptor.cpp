#include "net/ZQProtocolAdaptor.h"

#include <chrono>
#include <string>
#include <thread>

#include "ZQMessageIds.h"
#include "foundation/ZQEventMessage.h"
#include "foundation/ZQLogger.h"
#include "foundation/ZQStdText.h"
#include "foundation/ZQThread.h"
#include "foundation/ZQTime.h"
#include "net/ZQConnection.h"

namespace {
using zqtext::lowerAscii;
using zqtext::utf8Of;

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(b, e - b + 1);
}

// Splits an Allow or Deny text into lower-case entries appended to list; "all" replaces the list.
void parseHostList(const std::string& text, std::vector<ZQString>& list) {
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos)
            comma = text.size();
        std::string piece = lowerAscii(trimmed(text.substr(start, comma - start)));
        start = comma + 1;
        if (piece.empty())
            continue;
        if (piece == "all") {
            list.clear();
            list.push_back(ZQString(u"all"));
            return;
        }
        list.push_back(ZQString(piece.c_str()));
    }
}

void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
} // namespace

ZQListener::ZQListener(const ZQString& a, uint32_t p) : bridge(std::make_unique<ZQCommBridge>()), address(a), port(p) {}

ZQProtocolAdaptor::ZQProtocolAdaptor(const ZQString& kind, const ZQString& name)
    : kind_(kind), order_(u"DA"), startTime_(ZQTime::now().seconds()), name_(name) {}

ZQProtocolAdaptor::~ZQProtocolAdaptor() {
    for (ZQListener* l : listeners_) {
        l->bridge->closeListener();
        deleteListener(l);
    }
    listeners_.clear();
}

void ZQProtocolAdaptor::deleteListener(ZQListener* listener) {
    // A thread that still holds the record would use freed memory: such a listener is closed and left.
    if (listener->threadLive.load())
        return;
    delete listener;
}

ZQListener* ZQProtocolAdaptor::createListener(const ZQString& address, uint32_t port, ZQString& errorText) {
    auto* listener = new ZQListener(address, port);
    if (!listener->bridge->createListener(address, port, errorText)) {
        delete listener;
        return nullptr;
    }
    return listener;
}

void ZQProtocolAdaptor::readAccessConfig() {
    ZQXmlElementPtr config;
    getConfig(config);
    if (!config)
        return;
    ZQXmlElementPtr allow = config->findChild(ZQString(u"Allow"));
    if (allow && !allow->getText().isEmpty())
        parseHostList(utf8Of(allow->getText()), allow_);
    ZQXmlElementPtr deny = config->findChild(ZQString(u"Deny"));
    if (deny && !deny->getText().isEmpty())
        parseHostList(utf8Of(deny->getText()), deny_);

    ZQXmlElementPtr orderElement = config->findChild(ZQString(u"Order"));
    std::string order = orderElement && !orderElement->getText().isEmpty() ? utf8Of(orderElement->getText())
                                                                           : std::string("Deny,Allow");
    size_t comma = order.find(',');
    if (comma == std::string::npos)
        return;
    std::string first = lowerAscii(trimmed(order.substr(0, comma)));
    std::string second = lowerAscii(trimmed(order.substr(comma + 1)));
    // Anything unknown keeps the order it had: a typo never opens access.
    if (first == "deny" && second == "allow")
        order_ = ZQString(u"DA");
    else if (first == "allow" && second == "deny")
        order_ = ZQString(u"AD");
}

ZQString ZQProtocolAdaptor::describe(const std::vector<ZQListener*>& listeners) {
    std::string out;
    for (ZQListener* l : listeners) {
        if (!out.empty())
            out += ", ";
        std::string host = utf8Of(l->address);
        out += host.empty() ? std::to_string(l->port) : host + ":" + std::to_string(l->port);
    }
    return ZQString(out.c_str());
}

bool ZQProtocolAdaptor::start() {
    init();
    bool started = false;
    if (!readListenAddresses()) {
        ZQLogger::instance()->report(ZQErrorMessage(ZQ_CAT_ADAPTOR, ZQ_MSG_FAILED_INITIALIZE_LISTENERS_ADAPTOR, name_));
    } else {
        for (size_t i = 0; i < listeners_.size();) {
            auto* record = new ZQListenerRecord{this, listeners_[i]};
            if (startListenerThread(record)) {
                ++i;
            } else {
                delete record;
                deleteListener(listeners_[i]);
                listeners_.erase(listeners_.begin() + long(i));
            }
        }
        auto allRunning = [this] {
            for (ZQListener* l : listeners_)
                if (!l->running.load())
                    return false;
            return true;
        };
        // Polled finely so that a start is quick, within the same overall bound.
        for (int waited = 0; !allRunning() && waited < listenerWaits_ * 100; ++waited)
            pause(10);
        std::vector<ZQListener*> failed;
        for (size_t i = 0; i < listeners_.size();) {
            if (listeners_[i]->running.load()) {
                ++i;
                continue;
            }
            failed.push_back(listeners_[i]);
            listeners_.erase(listeners_.begin() + long(i));
        }
        if (!failed.empty()) {
            ZQLogger::instance()->report(
                ZQErrorMessage(ZQ_CAT_ADAPTOR, ZQ_MSG_FAILED_START_N_LISTENERS, describe(failed), name_));
            for (ZQListener* l : failed) {
                l->bridge->closeListener();
                deleteListener(l);
            }
        }
        started = !listeners_.empty();
    }
    if (!started) {
        ZQLogger::instance()->report(ZQErrorMessage(ZQ_CAT_ADAPTOR, ZQ_MSG_FAILED_START_LISTENERS_ADAPTOR, name_));
        return false;
    }
    return true;
}

bool ZQProtocolAdaptor::stop() {
    for (ZQListener* l : listeners_)
        l->bridge->closeListener();
    bool stopped = false;
    for (int waited = 0; waited <= listenerWaits_ * 100; ++waited) {
        for (size_t i = 0; i < listeners_.size();) {
            if (!listeners_[i]->threadLive.load()) {
                delete listeners_[i];
                listeners_.erase(listeners_.begin() + long(i));
            } else {
                ++i;
            }
        }
        if (listeners_.empty()) {
            stopped = true;
            break;
        }
        if (waited < listenerWaits_ * 100)
            pause(10);
    }
    if (!stopped) {
        ZQLogger::instance()->report(
            ZQErrorMessage(ZQ_CAT_ADAPTOR, ZQ_MSG_FAILED_STOP_N_LISTENERS, describe(listeners_), name_));
        // Their threads still hold them; they are left rather than freed under a running thread.
        listeners_.clear();
        return false;
    }
    if (!onStop())
        return false;
    shutdown();
    return true;
}

bool ZQProtocolAdaptor::startListenerThread(ZQListenerRecord* record) {
    record->listener->threadLive = 1;
    if (createThread(0, &ZQProtocolAdaptor::listenerThread, reinterpret_cast<uintptr_t>(record)) != 0)
        return true;
    record->listener->threadLive = 0;
    ZQLogger::instance()->report(
        ZQErrorMessage(ZQ_CAT_ADAPTOR, ZQ_MSG_FAILED_CREATE_THREAD, u"ZQProtocolAdaptor::startListenerThread"));
    return false;
}

uint32_t ZQProtocolAdaptor::listenerThread(uintptr_t arg) {
    auto* record = reinterpret_cast<ZQListenerRecord*>(arg);
    record->adaptor->listenerLoop(record);
    return 0;
}

ZQConnection* ZQProtocolAdaptor::acceptNext(ZQCommBridge* bridge) {
    for (;;) {
        bool retry = false;
        ZQConnection* connection = bridge->accept(allow_, deny_, order_, hostCache(), retry);
        if (connection || !retry)
            return connection;
    }
}

bool ZQProtocolAdaptor::onListenerEvent(int event, ZQListenerRecord* record) {
    switch (event) {
    case 0:
        record->listener->running = 1;
        break;
    case 1:
        if (startListenerThread(record))
            return true;
        record->listener->running = 0;
        onListenerFailure();
        break;
    case 2:
        record->listener->running = 0;
        break;
    default:
        break;
    }
    return false;
}

void ZQProtocolAdaptor::listenerLoop(ZQListenerRecord* record) {
    try {
        onListenerEvent(0, record);
        for (;;) {
            ZQConnection* connection = acceptNext(record->listener->bridge.get());
            if (!connection)
                break;
            // The derived class owns the connection from here on.
            if (!onAccept(connection))
                continue;
            // Held across the registration: a failed one may drop the client and, with it, the connection.
            ZQRefObjectPtr client = connection->getClient();
            if (registerClient(connection)) {
                onRegistered(connection);
            } else if (client) {
                // The derived class already keeps the client: let it drop it and its socket.
                disconnect(client);
            }
        }
    } catch (...) {
        // The replacement thread takes the record over.
        if (onListenerEvent(1, record))
            return;
        ZQListener* listener = record->listener;
        delete record;
        listener->threadLive = 0;
        return;
    }
    onListenerEvent(2, record);
    ZQListener* listener = record->listener;
    delete record;
    listener->threadLive = 0; // the last touch: stop may free the listener from now on
}
