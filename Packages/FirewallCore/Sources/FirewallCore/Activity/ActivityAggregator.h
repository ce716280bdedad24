#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FirewallCore/Activity/ActivityEvent.h"
#include "FirewallCore/Policy/PolicySource.h"
#include "FirewallCore/Support/Uuid.h"
#include "Platform/Time/Date.h"

namespace harrowmet {

/// Turns activity events into the rows of the activity feed: one group per application, outcome
/// and program, with counts, the first targets met and the latest event.
struct ActivityAggregator {
    struct Options {
        /// Longest gap in seconds between a group's latest event and one that may still join it;
        /// infinite (either sign) means no limit.
        double window;
        /// Most targets a group lists, overall and per kind.
        std::int64_t maxTargets;

        friend bool operator==(const Options&, const Options&) = default;
    };

    struct Key {
        std::string subject;
        ActivityEvent::Outcome outcome;
        std::optional<std::string> program;

        /// The first 16 bytes of SHA-256 over "subject|outcome|program", taken as they are: the
        /// group keeps its identifier whenever the feed is regrouped.
        Uuid stableID() const;

        friend bool operator==(const Key& a, const Key& b);
    };

    struct Group {
        Uuid id;
        ActivityEvent::Kind kind;
        std::string subjectIdentifier;
        ActivityEvent::Outcome outcome;
        PolicySource source;
        Date firstAt;
        Date lastAt;
        std::int64_t count;
        std::map<ActivityEvent::Kind, std::int64_t> counts;
        std::vector<std::string> targets;
        std::map<ActivityEvent::Kind, std::vector<std::string>> targetsByKind;
        std::vector<std::string> executables;
        ActivityEvent latest;

        bool isSingle() const { return count == 1; }
        /// The kinds that occurred, in the order network, fileAccess, processLaunch.
        std::vector<ActivityEvent::Kind> kinds() const;

        friend bool operator==(const Group& a, const Group& b);
    };

    /// Walks the events from the last to the first (the feed passes them newest first) and returns
    /// the groups, latest first.
    static std::vector<Group> groups(const std::vector<ActivityEvent>& from, const Options& options);
    /// The last component of the executable path, or the executable itself when that is the root.
    static std::optional<std::string> programName(const ActivityEvent& of);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::ActivityAggregator::Options> {
    std::size_t operator()(const harrowmet::ActivityAggregator::Options& o) const noexcept;
};
template <>
struct std::hash<harrowmet::ActivityAggregator::Key> {
    std::size_t operator()(const harrowmet::ActivityAggregator::Key& k) const noexcept;
};
template <>
struct std::hash<harrowmet::ActivityAggregator::Group> {
    std::size_t operator()(const harrowmet::ActivityAggregator::Group& g) const noexcept;
};
