/*
 * Carries the verdict that answers an ask, together with its JSON form and its hash. encode wraps
 * the verdict in an object with a single key and decode takes it out again, both leaving the
 * verdict's own form to its codec. Equality and hash rest on that one value, so they agree.
 */
#pragma once

#include <cstddef>
#include <functional>

#include "FirewallCore/Network/NetworkEnumerations.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// The application's answer to an ask.
struct AskResponse {
    NetworkVerdict verdict;

    explicit AskResponse(NetworkVerdict verdict) : verdict(verdict) {}

    friend bool operator==(const AskResponse&, const AskResponse&) = default;
};

/// {"verdict": "allow" | "ask" | "block"}, the key required.
template <>
struct JsonCodec<AskResponse> {
    static Json encode(const AskResponse& v, JsonChannel channel) {
        Json out = Json::object();
        out["verdict"] = harrowmet::encode(v.verdict, channel);
        return out;
    }
    static AskResponse decode(const Json& j, JsonChannel channel) {
        // Refuses a value that is not an object before the key is looked up.
        json::expectObject(j);
        return AskResponse(json::codedField<NetworkVerdict>(j, "verdict", channel));
    }
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::AskResponse> {
    std::size_t operator()(const harrowmet::AskResponse& r) const noexcept {
        return std::hash<harrowmet::NetworkVerdict>{}(r.verdict);
    }
};
