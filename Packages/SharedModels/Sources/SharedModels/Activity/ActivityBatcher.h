#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "FirewallCore/Activity/ActivityEvent.h"

namespace harrowmet {

/// The bounded buffer of activity an extension collects between two sends to the application.
///
/// A new event that repeats one of the most recent buffered events is folded into it (the count
/// grows, no new entry); when the buffer is full the oldest event is dropped and counted. The
/// batcher has no lock: its owner serialises every call.
class ActivityBatcher {
public:
    /// How many of the newest buffered events a new event is compared with: folding costs a bounded
    /// number of comparisons however large the buffer is.
    static constexpr std::size_t foldLookback = 32;

    struct Drained {
        std::vector<ActivityEvent> events;  // oldest first
        std::int64_t dropped = 0;
    };

    /// A `maxBatch` below 1 becomes 1; `flushInterval` (seconds) is only stored for the owner.
    ActivityBatcher(std::int64_t maxBatch, double flushInterval);

    std::int64_t maxBatch() const { return maxBatch_; }
    double flushInterval() const { return flushInterval_; }

    /// Folds the event into a recent buffered repeat or appends it. True exactly when it was appended
    /// to a buffer that held no event at that moment: the owner's signal to schedule a flush.
    bool add(ActivityEvent event);

    /// The buffered events and the dropped count; the batcher is empty afterwards and keeps its
    /// storage for the next batch.
    Drained drain();

    /// No event buffered (events dropped since the last drain do not count).
    bool isEmpty() const { return ring_.empty(); }

private:
    /// The event at logical position `i` (0 = oldest).
    ActivityEvent& at(std::size_t i) { return ring_[(head_ + i) % ring_.size()]; }

    std::int64_t maxBatch_;
    double flushInterval_;
    std::size_t capacity_;
    // A ring once full, so that dropping the oldest of 2000 events moves nothing: `head_` is the
    // oldest event's slot (always 0 until the buffer first fills up).
    std::vector<ActivityEvent> ring_;
    std::size_t head_ = 0;
    std::int64_t dropped_ = 0;
};

}  // namespace harrowmet
