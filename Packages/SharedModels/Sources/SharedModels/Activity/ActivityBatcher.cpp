/*
 * Keeps the newest events in a bounded ring that grows by appending until full and then overwrites
 * its oldest slot. add tries to fold first, then to overwrite, then appends; drain hands
 * everything out in age order and resets the state.
 */
#include "SharedModels/Activity/ActivityBatcher.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace harrowmet {

ActivityBatcher::ActivityBatcher(std::int64_t maxBatch, double flushInterval)
    : maxBatch_(std::max<std::int64_t>(maxBatch, 1)),
      flushInterval_(flushInterval),
      capacity_(static_cast<std::uint64_t>(maxBatch_) > std::numeric_limits<std::size_t>::max()
                    ? std::numeric_limits<std::size_t>::max()
                    : static_cast<std::size_t>(maxBatch_)) {}

bool ActivityBatcher::add(ActivityEvent event) {
    const std::size_t count = ring_.size();
    const std::size_t examined = std::min(count, foldLookback);
    // Goes from newest to oldest: with 40 buffered events it compares logical positions 39 down to
    // 8.
    for (std::size_t back = 1; back <= examined; ++back) {
        ActivityEvent& buffered = at(count - back);
        if (buffered.isSameObservation(event)) {
            buffered = buffered.absorbing(event);
            return false;
        }
    }
    if (count >= capacity_) {
        // Full: the new event takes the oldest one's slot and becomes the newest.
        ++dropped_;
        ring_[head_] = std::move(event);
        // With three slots and head_ at 0, the new event lands in slot 0 and head_ becomes 1, so
        // logical position 2 maps to slot 0.
        head_ = (head_ + 1) % count;
        return count == 1;  // the buffer was empty once the oldest had gone
    }
    ring_.push_back(std::move(event));
    return count == 0;
}

ActivityBatcher::Drained ActivityBatcher::drain() {
    Drained out;
    out.events.reserve(ring_.size());
    for (std::size_t i = 0; i < ring_.size(); ++i) out.events.push_back(std::move(at(i)));
    out.dropped = std::exchange(dropped_, 0);
    ring_.clear();  // keeps the capacity
    // The next fill appends from slot 0, so a leftover head_ would put its events out of order.
    head_ = 0;
    return out;
}

}  // namespace harrowmet
