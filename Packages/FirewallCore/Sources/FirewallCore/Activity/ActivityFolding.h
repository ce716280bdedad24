#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FirewallCore/Activity/ActivityEvent.h"
#include "FirewallCore/Policy/PolicySource.h"
#include "Platform/Time/Date.h"

namespace harrowmet {

/// Which events fold into one event that counts its repeats (allowed plain reads), and what two of
/// them must share: application, reading program, file and ten-minute window.
struct ActivityFolding {
    /// Seconds in one folding window; windows are aligned to 1970-01-01T00:00:00Z.
    static constexpr double window = 600;

    struct Key {
        std::string subject;
        std::optional<std::string> team;
        std::optional<std::string> governing;
        std::string target;
        PolicySource source;
        std::optional<std::string> executable;
        std::optional<std::string> originBundle;
        std::vector<std::string> chain;
        std::int64_t windowIndex;

        friend bool operator==(const Key& a, const Key& b);
    };

    /// An allowed file access whose operations are exactly read, not counted as trusted platform work.
    static bool isFoldable(const ActivityEvent& event);
    /// floor(seconds since 1970 / 600); none for a date that is not finite or whose window number
    /// lies outside the 64-bit range (converting such a double would be undefined).
    static std::optional<std::int64_t> windowIndex(Date of);
    static std::optional<Date> windowStart(Date of);
    static std::optional<Key> key(const ActivityEvent& for_);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::ActivityFolding::Key> {
    std::size_t operator()(const harrowmet::ActivityFolding::Key& k) const noexcept;
};
