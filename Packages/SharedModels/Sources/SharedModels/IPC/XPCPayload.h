#pragma once

// The data carried by a service call: compact JSON text of one record on the XPC channel (dates as
// seconds since 2001, 64-bit integers exact, absent fields left out).

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet::xpc {

/// A record could not be written: a text in it is not valid UTF-8. Senders make system texts valid
/// before building a record; a sender that still meets this replies or sends nothing.
class PayloadEncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Compact JSON text of `value`. Throws PayloadEncodingError for text that is not valid UTF-8.
std::string payloadText(const Json& value);
/// The JSON of message data; data that is not one JSON document fails with DecodeError
/// (dataCorrupted), never with the parser's own exception.
Json parsePayload(std::string_view data);

template <class T>
std::string encodePayload(const T& value) {
    return payloadText(JsonCodec<T>::encode(value, JsonChannel::xpc));
}
/// Every failure (bad text, missing key, wrong type) is a DecodeError.
template <class T>
T decodePayload(std::string_view data) {
    return decodeDocument<T>(parsePayload(data), JsonChannel::xpc);
}

/// A snapshot version reply: one JSON number, read back exactly (never through a double).
std::string encodeSnapshotVersion(std::uint64_t version);
std::uint64_t decodeSnapshotVersion(std::string_view data);

}  // namespace harrowmet::xpc
