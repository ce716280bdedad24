#pragma once

#include "Platform/Concurrency/Task.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace harrowmet {

/// The methods one side serves on a connection: what it exports. Handlers run on the connection's
/// executor. A call handler returns the reply payload, or none for an empty reply; it may suspend (ask
/// the user, wait for the database) without holding up the connection or other calls, whose replies then
/// go out in whatever order they finish. A call of a method not listed here is answered empty; a
/// one-way message of an unknown method is dropped.
class XPCInterface {
public:
    using CallHandler = std::function<Task<std::optional<std::string>>(std::string payload)>;
    using MessageHandler = std::function<void(std::string payload)>;

    XPCInterface& onCall(std::string method, CallHandler handler);
    XPCInterface& onMessage(std::string method, MessageHandler handler);

    const CallHandler* callHandler(std::string_view method) const;
    const MessageHandler* messageHandler(std::string_view method) const;

private:
    std::map<std::string, CallHandler, std::less<>> calls_;
    std::map<std::string, MessageHandler, std::less<>> messages_;
};

}  // namespace harrowmet
