/*
 * Keeps one table of handlers for calls and one for one-way messages, where registering a method
 * again replaces its earlier handler.
 */
#include "Platform/XPC/XPCInterface.h"

namespace harrowmet {

XPCInterface& XPCInterface::onCall(std::string method, CallHandler handler) {
    calls_.insert_or_assign(std::move(method), std::move(handler));
    return *this;
}

XPCInterface& XPCInterface::onMessage(std::string method, MessageHandler handler) {
    messages_.insert_or_assign(std::move(method), std::move(handler));
    return *this;
}

const XPCInterface::CallHandler* XPCInterface::callHandler(std::string_view method) const {
    auto found = calls_.find(method);
    // An empty std::function counts as not registered, so a caller can invoke any non-null result
    // without testing it again.
    return found == calls_.end() || !found->second ? nullptr : &found->second;
}

const XPCInterface::MessageHandler* XPCInterface::messageHandler(std::string_view method) const {
    auto found = messages_.find(method);
    return found == messages_.end() || !found->second ? nullptr : &found->second;
}

}  // namespace harrowmet
