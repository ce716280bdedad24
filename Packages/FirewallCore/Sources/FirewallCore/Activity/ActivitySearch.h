#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FirewallCore/Activity/ActivityEvent.h"

namespace harrowmet {

/// The words the user types into the activity feed, folded once (case, diacritics and width
/// ignored) and then tested against events or single texts.
class ActivitySearch {
public:
    /// Splits at every whitespace character (line breaks included) and folds each piece.
    explicit ActivitySearch(std::string_view text);

    const std::vector<std::string>& words() const { return words_; }
    bool isEmpty() const { return words_.empty(); }

    /// Every word occurs in the event's folded searchable text: target, subject, host and port,
    /// display name, executable and origin bundle.
    bool matches(const ActivityEvent& event, const std::optional<std::string>& displayName) const;
    /// Every word occurs in the folded text.
    bool matches(std::string_view text) const;

    /// The pieces the event is searched by, one per line.
    static std::string searchableText(const ActivityEvent& event, const std::optional<std::string>& displayName);

    friend bool operator==(const ActivitySearch&, const ActivitySearch&) = default;

private:
    bool matchesFolded(const std::string& folded) const;

    std::vector<std::string> words_;
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::ActivitySearch> {
    std::size_t operator()(const harrowmet::ActivitySearch& s) const noexcept;
};
