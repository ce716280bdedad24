#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FirewallCore/Activity/ActivityEvent.h"
#include "FirewallCore/Identity/AppIdentity.h"
#include "Platform/Time/Date.h"

namespace harrowmet {

/// The text that selects an application's events: its signing identifier, else its bundle identifier.
std::string activitySubject(const AppIdentity& identity);

/// Whether an event is the application's: the same subject, and a team that is absent on either side
/// or the same. An event without a team of an application that has one belongs, but unsigned.
struct ActivityMembership {
    bool belongs = false;
    bool isUnsigned = false;
};
ActivityMembership membership(const AppIdentity& identity, const std::string& subject, const ActivityEvent& event);

/// What protection recently refused one application, folded per destination and per path.
struct BlockedActivitySummary {
    struct Item {
        std::string target;
        std::optional<std::uint16_t> port;
        bool isInbound = false;
        std::int64_t count = 0;
        Date lastAt;
        /// Some of the folded events lacked the application's team. Not drawn: programs here carry
        /// no signatures, and only the product's own code has a team.
        bool isUnsigned = false;

        /// The target, with ":port" (an IPv6 address in brackets) when there is a port.
        std::string displayText() const;
        /// "in " before the display text of an inbound item.
        std::string id() const;
        friend bool operator==(const Item&, const Item&) = default;
    };

    enum class FileProtection { active, inactive, unavailable };

    std::vector<Item> connections;
    std::vector<Item> files;

    BlockedActivitySummary() = default;
    BlockedActivitySummary(const AppIdentity& identity, const std::vector<ActivityEvent>& events);

    static constexpr std::size_t visibleLimit = 20;
    static constexpr std::size_t searchThreshold = 10;
    /// The first 20 items whose display text matches every word of the query, and how many more match.
    static std::pair<std::vector<Item>, std::int64_t> visible(const std::vector<Item>& items, const std::string& query);

    friend bool operator==(const BlockedActivitySummary&, const BlockedActivitySummary&) = default;
};

/// One program seen acting for the application.
struct LaunchedProgram {
    std::string path;
    std::int64_t count = 0;
    const std::string& id() const { return path; }
    /// The last path component, or the whole path without one.
    std::string name() const;
    friend bool operator==(const LaunchedProgram&, const LaunchedProgram&) = default;
};

/// The application's events grouped by executable, most frequent first, at most 20.
std::vector<LaunchedProgram> launchedPrograms(const AppIdentity& identity, const std::vector<ActivityEvent>& events);

}  // namespace harrowmet
