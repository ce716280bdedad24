#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "FirewallCore/Activity/ActivityEvent.h"

namespace harrowmet {

/// Where the activity window files an event: its application, its kind, and whether it was allowed
/// (blocked, asked and partially allowed events share the other bucket).
struct ActivityBucket {
    std::string subject;
    ActivityEvent::Kind kind;
    bool isAllowed;

    ActivityBucket(std::string subject, ActivityEvent::Kind kind, bool isAllowed)
        : subject(std::move(subject)), kind(kind), isAllowed(isAllowed) {}
    explicit ActivityBucket(const ActivityEvent& event)
        : ActivityBucket(event.subjectIdentifier(), event.kind(), event.outcome() == ActivityEvent::Outcome::allowed) {}

    friend bool operator==(const ActivityBucket& a, const ActivityBucket& b);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::ActivityBucket> {
    std::size_t operator()(const harrowmet::ActivityBucket& b) const noexcept;
};
