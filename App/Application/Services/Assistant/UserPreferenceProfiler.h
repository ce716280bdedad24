#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FirewallCore/Presets/ProtectionMode.h"

namespace harrowmet {

/// What the user tends to allow and block, condensed for the model's prompt.
struct UserPreferenceProfile {
    /// Site labels, most frequent first, at most 6 each.
    std::vector<std::string> frequentlyBlocked;
    std::vector<std::string> frequentlyAllowed;
    /// The most common protection mode of the applications with their own policy entry.
    std::optional<ProtectionMode> usualMode;

    static UserPreferenceProfile empty() { return {}; }
    bool isEmpty() const { return frequentlyBlocked.empty() && frequentlyAllowed.empty() && !usualMode; }
    /// "Frequently blocks: …", "Frequently allows: …", "Tends to set apps to: …", each only when present.
    std::vector<std::string> promptLines() const;

    friend bool operator==(const UserPreferenceProfile&, const UserPreferenceProfile&) = default;
};

/// Pure operations over host texts and modes; safe on any thread.
namespace UserPreferenceProfiler {

struct Inputs {
    std::vector<std::string> allowedRuleHosts;
    std::vector<std::string> blockedRuleHosts;
    std::vector<std::string> blockedActivityTargets;
    std::vector<ProtectionMode> appModes;
};

inline constexpr std::size_t profileLimit = 6;

UserPreferenceProfile profile(const Inputs& inputs);
/// The site label of a host ("site" for mail.site.com, api.site.co.uk, *.site.com); none for a single
/// label, an address, a network range, a keyword or the local network.
std::optional<std::string> significantLabel(std::string_view host);
/// Labels by count, highest first, equal counts in ascending text order; the first `limit`.
std::vector<std::string> topLabels(const std::vector<std::string>& hosts, std::size_t limit);
/// Highest count first, equal counts by ascending case name; none for an empty list.
std::optional<ProtectionMode> mostCommon(const std::vector<ProtectionMode>& modes);
/// The 21 labels that never name a site while a label stands in front of them.
bool isPublicSuffix(std::string_view label);

}  // namespace UserPreferenceProfiler

}  // namespace harrowmet
