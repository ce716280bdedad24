#pragma once

// Small helpers for the codec tests of the policy primitives.

#include <optional>
#include <string>

#include "FirewallCore/Support/JsonCoding.h"
#include "FirewallCore/Support/Uuid.h"

namespace harrowmet::testing {

/// The kind of error with which decoding `j` as T fails; absent when it succeeds.
template <class T>
std::optional<DecodeErrorKind> decodeFailure(const Json& j, JsonChannel channel = JsonChannel::database) {
    try {
        (void)decode<T>(j, channel);
        return std::nullopt;
    } catch (const DecodeError& e) {
        return e.kind;
    }
}

template <class T>
T roundTrip(const T& value, JsonChannel channel = JsonChannel::database) {
    return decode<T>(encode(value, channel), channel);
}

/// A fixed identifier whose last byte is n.
inline Uuid uuid(unsigned char n) {
    Uuid::Bytes bytes{};
    bytes[15] = n;
    return Uuid(bytes);
}

}  // namespace harrowmet::testing
