#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "FirewallCore/Activity/ActivityAggregator.h"

namespace harrowmet {

/// One network destination of an activity group, as the assistant is asked about it.
struct DestinationQuestion {
    std::string target;
    std::optional<std::uint16_t> port;
    std::string appName;
    ActivityEvent::Outcome outcome;
    std::int64_t count;
    friend bool operator==(const DestinationQuestion&, const DestinationQuestion&) = default;
};

/// The user's question about one destination, in English: the texts of the question are inserted as
/// they are. The assistant passes them through its sanitised context before any of it reaches a
/// provider.
std::string destinationPrompt(const DestinationQuestion& question);

/// What the activity screens may ask of the AI assistant: each call opens the assistant's insight
/// sheet over the matching context. Absent (null) while no assistant is wired; the screens then offer
/// no AI action.
class ActivityAssistant {
public:
    virtual ~ActivityAssistant() = default;
    /// The recent activity of every application.
    virtual void presentActivityAnalysis() = 0;
    /// One activity group.
    virtual void presentEventExplanation(const ActivityAggregator::Group& group) = 0;
    /// One destination of a group.
    virtual void presentDestinationExplanation(const DestinationQuestion& question) = 0;
};

}  // namespace harrowmet
