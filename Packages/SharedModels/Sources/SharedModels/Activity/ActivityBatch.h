#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FirewallCore/Activity/ActivityEvent.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// What one send of activity carries to the application: the buffered events and how many were
/// dropped since the previous send.
struct ActivityBatch {
    std::vector<ActivityEvent> events;  // oldest first
    std::int64_t droppedCount = 0;

    friend bool operator==(const ActivityBatch&, const ActivityBatch&) = default;
};

/// {"events": [event, ...], "droppedCount": n}; both keys required. Dates inside the events take
/// the channel's form (the XPC channel's seconds since 2001).
template <>
struct JsonCodec<ActivityBatch> {
    static Json encode(const ActivityBatch& v, JsonChannel channel);
    static ActivityBatch decode(const Json& j, JsonChannel channel);

    /// The compact text. Paths and process names may hold bytes that are not UTF-8: they are replaced
    /// rather than fail the whole batch.
    static std::string encodeText(const ActivityBatch& v, JsonChannel channel);
    /// Every failure, text that is not JSON included, as DecodeError: the receiver discards the payload.
    static ActivityBatch decodeText(std::string_view text, JsonChannel channel);
};

/// The text a service sends for activity it drained: none when there is nothing to send or it cannot be
/// encoded (those events are then lost, as they are without a connection to the application).
std::optional<std::string> activityBatchText(std::vector<ActivityEvent> events, std::int64_t droppedCount);

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::ActivityBatch> {
    std::size_t operator()(const harrowmet::ActivityBatch& b) const noexcept;
};
