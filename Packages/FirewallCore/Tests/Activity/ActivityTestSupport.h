/*
 * Supplies the activity tests with events that are easy to vary. A test fills or changes a plain
 * struct and calls make, which passes the fields to the event's constructor; connection returns
 * the same struct preset for network traffic.
 */
#pragma once

// A builder for activity events: every field has a plain default, tests change what they look at.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FirewallCore/Activity/ActivityEvent.h"

namespace harrowmet::testing {

struct EventSpec {
    double time = 1'700'000'000;  // seconds since 1970
    ActivityEvent::Kind kind = ActivityEvent::Kind::fileAccess;
    std::string subject = "com.example.app";
    std::optional<std::string> team;
    std::optional<std::string> governing;
    std::string target = "/Users/me/notes.txt";
    std::optional<std::uint16_t> port;
    // Together with the default kind, outcome and trust flag, this makes an untouched spec
    // foldable, which the folding tests rely on.
    std::optional<FileOperationSet> operations = FileOperationSet::read;
    ActivityEvent::Outcome outcome = ActivityEvent::Outcome::allowed;
    PolicySource source = PolicySource::app;
    std::optional<NetworkDirection> direction;
    std::int64_t occurrences = 1;
    bool isAppleTrusted = false;
    std::optional<std::string> executable = "/usr/bin/cat";
    std::optional<std::string> originBundlePath;
    std::vector<std::string> chain;

    ActivityEvent make() const {
        // The arguments are positional and some neighbours share a type, such as team and
        // governing, so swapping them would still compile. Keep the constructor's order.
        return ActivityEvent(Date::fromSecondsSince1970(time), kind, subject, team, governing, target, port, operations,
                             outcome, source, direction, occurrences, isAppleTrusted, executable, originBundlePath,
                             chain);
    }
};

/// A connection event of `subject` to `host`.
inline EventSpec connection(std::string subject, std::string host, std::optional<std::uint16_t> port = 443) {
    EventSpec s;
    s.kind = ActivityEvent::Kind::network;
    s.subject = std::move(subject);
    s.target = std::move(host);
    s.port = port;
    // Clears the builder's file default, which would otherwise stay on a network event. The
    // default executable is kept.
    s.operations = std::nullopt;
    s.direction = NetworkDirection::outbound;
    return s;
}

}  // namespace harrowmet::testing
