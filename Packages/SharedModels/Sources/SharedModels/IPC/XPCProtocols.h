#pragma once

// The two call interfaces between the application and the services. A call names its method by the
// texts below; its argument and reply are message data (see XPCPayload.h):
//
//   application side (the services call it)      argument              reply
//   "requestVerdict:reply:"                       AskRequest            AskResponse, or no data
//   "deliverActivityEvents:"                      ActivityBatch         none (one-way)
//
//   service side (the application calls it; each service also probes itself with the version call)
//   "deliverSnapshot:reply:"                      SnapshotEnvelope      snapshot version held afterwards
//   "currentSnapshotVersionWithReply:"           none                  snapshot version held, 0 for none
//   "reportHealthWithReply:"                      none                  ExtensionHealth, or no data
//
// Every reply block is called exactly once by the side that implements the method.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace harrowmet {

/// What a method answers with.
enum class XPCReplyKind {
    none,             // one-way: no reply is sent
    optionalData,     // a record, or no data
    snapshotVersion,  // an unsigned 64-bit version (xpc::encodeSnapshotVersion)
};

struct XPCMethod {
    std::string_view name;  // the selector text, sent with every call
    bool takesData;         // whether the call carries an argument
    XPCReplyKind reply;

    friend constexpr bool operator==(const XPCMethod&, const XPCMethod&) = default;
};

/// Optional data handed to a reply block: none means "no data".
using XPCReplyData = std::optional<std::string>;

/// Exported by the application on every connection it opens to a service.
class AppXPCProtocol {
public:
    struct Method {
        static constexpr XPCMethod requestVerdict{"requestVerdict:reply:", true, XPCReplyKind::optionalData};
        static constexpr XPCMethod deliverActivityEvents{"deliverActivityEvents:", true, XPCReplyKind::none};
    };
    static constexpr std::array<XPCMethod, 2> methods{Method::requestVerdict, Method::deliverActivityEvents};

    virtual ~AppXPCProtocol() = default;
    /// `data`: an AskRequest. Replies an AskResponse, or no data when there is no handler, the request
    /// does not decode, no answer comes or the answer cannot be written.
    virtual void requestVerdict(const std::string& data, std::function<void(XPCReplyData)> reply) = 0;
    /// `data`: an ActivityBatch.
    virtual void deliverActivityEvents(const std::string& data) = 0;
};

/// Exported by each service on every connection it accepts.
class ExtensionXPCProtocol {
public:
    struct Method {
        static constexpr XPCMethod deliverSnapshot{"deliverSnapshot:reply:", true, XPCReplyKind::snapshotVersion};
        static constexpr XPCMethod currentSnapshotVersion{"currentSnapshotVersionWithReply:", false,
                                                          XPCReplyKind::snapshotVersion};
        static constexpr XPCMethod reportHealth{"reportHealthWithReply:", false, XPCReplyKind::optionalData};
    };
    static constexpr std::array<XPCMethod, 3> methods{Method::deliverSnapshot, Method::currentSnapshotVersion,
                                                      Method::reportHealth};

    virtual ~ExtensionXPCProtocol() = default;
    /// `data`: a SnapshotEnvelope. Replies the version held after handling the call.
    virtual void deliverSnapshot(const std::string& data, std::function<void(std::uint64_t)> reply) = 0;
    /// Replies the version held, 0 when none.
    virtual void currentSnapshotVersion(std::function<void(std::uint64_t)> reply) = 0;
    /// Replies an ExtensionHealth, or no data when it cannot be written.
    virtual void reportHealth(std::function<void(XPCReplyData)> reply) = 0;
};

/// The method of `methods` with this exact name; none for any other text.
constexpr std::optional<XPCMethod> findXPCMethod(std::span<const XPCMethod> methods, std::string_view name) {
    for (const auto& m : methods)
        if (m.name == name) return m;
    return std::nullopt;
}

}  // namespace harrowmet
