/*
 * Turns a flat list of activity events into the lists shown for one application: blocked
 * connections, blocked files and launched programs. Events are matched to the application by
 * membership(), merged in a hash table that adds up their occurrences, and then sorted, because
 * the table has no order of its own. visible() later applies the search and the row limit to such
 * a list without changing it.
 */
#include "Features/Applications/Detail/BlockedActivitySummary.h"

#include <algorithm>
#include <unordered_map>

#include "FirewallCore/Activity/ActivitySearch.h"

namespace harrowmet {
namespace {

using Item = BlockedActivitySummary::Item;
using Table = std::unordered_map<std::string, Item>;

// Merges events with the same id into one item: two events for host:443 with 2 and 3 occurrences
// become one item with a count of 5.
void add(Table& table, const ActivityEvent& event, std::optional<std::uint16_t> port, bool isUnsigned) {
    Item candidate{event.target(), port, event.isInbound(), event.occurrences(), event.timestamp(), isUnsigned};
    std::string key = candidate.id();
    auto found = table.find(key);
    if (found == table.end()) {
        table.emplace(std::move(key), std::move(candidate));
        return;
    }
    Item& stored = found->second;
    stored.port = port;
    stored.count += event.occurrences();
    // Events may come in any order, so only a time that is not older replaces the stored one.
    if (!(event.timestamp() < stored.lastAt)) stored.lastAt = event.timestamp();
    // One unsigned event marks the whole item for good.
    stored.isUnsigned = stored.isUnsigned || isUnsigned;
}

std::vector<Item> newestFirst(Table table) {
    std::vector<Item> items;
    items.reserve(table.size());
    for (auto& [key, item] : table) items.push_back(std::move(item));
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.lastAt != b.lastAt) return b.lastAt < a.lastAt;
        // Equal times fall back to the id, which is unique in the table and keeps the order stable
        // between calls.
        return a.id() < b.id();
    });
    return items;
}

}  // namespace

std::string activitySubject(const AppIdentity& identity) {
    return identity.signingIdentifier().value_or(identity.bundleIdentifier());
}

// The subject must match exactly; teams rule an event out only when both sides have one and they
// differ. An event without a team still belongs to an application that has one, but is marked
// unsigned.
ActivityMembership membership(const AppIdentity& identity, const std::string& subject, const ActivityEvent& event) {
    if (event.subjectIdentifier() != subject) return {};
    const auto& team = identity.teamIdentifier();
    const auto& eventTeam = event.subjectTeamIdentifier();
    if (eventTeam && team && *eventTeam != *team) return {};
    return {true, team.has_value() && !eventTeam.has_value()};
}

std::string Item::displayText() const {
    if (!port) return target;
    // A target that contains a colon is bracketed to keep the port apart: "a:b" with port 443
    // gives "[a:b]:443", while "host" gives "host:443".
    if (target.find(':') != std::string::npos) return "[" + target + "]:" + std::to_string(*port);
    return target + ":" + std::to_string(*port);
}

// The prefix keeps inbound and outbound traffic with the same target in separate items.
std::string Item::id() const { return isInbound ? "in " + displayText() : displayText(); }

BlockedActivitySummary::BlockedActivitySummary(const AppIdentity& identity, const std::vector<ActivityEvent>& events) {
    const std::string subject = activitySubject(identity);
    Table connections;
    Table files;
    for (const ActivityEvent& event : events) {
        const auto outcome = event.outcome();
        if (outcome != ActivityEvent::Outcome::blocked && outcome != ActivityEvent::Outcome::partiallyAllowed) continue;
        const ActivityMembership member = membership(identity, subject, event);
        if (!member.belongs) continue;
        switch (event.kind()) {
            case ActivityEvent::Kind::network:
                // Inbound events drop their port, so connections from one peer on different ports
                // merge into one item.
                add(connections, event, event.isInbound() ? std::nullopt : event.port(), member.isUnsigned);
                break;
            case ActivityEvent::Kind::fileAccess: add(files, event, std::nullopt, member.isUnsigned); break;
            case ActivityEvent::Kind::processLaunch: break;
        }
    }
    // The locals have the same names as the members, hence this->.
    this->connections = newestFirst(std::move(connections));
    this->files = newestFirst(std::move(files));
}

std::pair<std::vector<Item>, std::int64_t> BlockedActivitySummary::visible(const std::vector<Item>& items,
                                                                            const std::string& query) {
    const ActivitySearch search(query);
    std::vector<Item> shown;
    std::int64_t matching = 0;
    for (const Item& item : items) {
        if (!search.isEmpty() && !search.matches(item.displayText())) continue;
        ++matching;
        if (shown.size() < visibleLimit) shown.push_back(item);
    }
    // std::move() is only a cast, so size() still sees the full vector before the pair takes it
    // over.
    return {std::move(shown), matching - static_cast<std::int64_t>(shown.size())};
}

// The part after the last slash: "/usr/bin/env" gives "env". A path without a slash or ending in
// one is returned whole.
std::string LaunchedProgram::name() const {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return path;
    std::string last = path.substr(slash + 1);
    return last.empty() ? path : last;
}

std::vector<LaunchedProgram> launchedPrograms(const AppIdentity& identity, const std::vector<ActivityEvent>& events) {
    const std::string subject = activitySubject(identity);
    std::unordered_map<std::string, std::int64_t> totals;
    for (const ActivityEvent& event : events) {
        // The outcome is not checked, so launches that were allowed count as well.
        if (!event.executable() || !membership(identity, subject, event).belongs) continue;
        totals[*event.executable()] += event.occurrences();
    }
    std::vector<LaunchedProgram> programs;
    programs.reserve(totals.size());
    for (auto& [path, count] : totals) programs.push_back({path, count});
    // Equal counts fall back to the path, so the list does not reshuffle between redraws.
    std::sort(programs.begin(), programs.end(), [](const LaunchedProgram& a, const LaunchedProgram& b) {
        return a.count != b.count ? a.count > b.count : a.path < b.path;
    });
    // Cut after sorting, so the 20 programs with the highest counts remain.
    if (programs.size() > 20) programs.resize(20);
    return programs;
}

}  // namespace harrowmet
