#pragma once

// Helpers for the codec tests of the shared contracts.

#include <optional>
#include <string>

#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet::testing {

/// The error with which decoding `j` as T on the XPC channel fails; absent when it succeeds.
template <class T>
std::optional<DecodeError> xpcDecodeFailure(const Json& j) {
    try {
        (void)decode<T>(j, JsonChannel::xpc);
        return std::nullopt;
    } catch (const DecodeError& e) {
        return e;
    }
}

template <class T>
T xpcRoundTrip(const T& value) {
    return decode<T>(encode(value, JsonChannel::xpc), JsonChannel::xpc);
}

}  // namespace harrowmet::testing
