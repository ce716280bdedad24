#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "Application/Enforcement/ExtensionStatus.h"
#include "Platform/Time/Date.h"
#include "UI/DesignSystem/SemanticStatus.h"
#include "UI/Localization/LocalizedText.h"

namespace harrowmet {

/// What the sidebar footer and the tray read of the services, gathered once per refresh.
struct ProtectionInputs {
    /// The content filter's status.
    ExtensionStatus filter = ExtensionStatus::unknown();
    /// The endpoint protection state is on.
    bool endpointOn = false;
    /// The services answer another user and refuse this one.
    bool belongsToAnotherUser = false;
    bool isRemovingProtection = false;
    std::size_t pendingAsks = 0;
    bool hasPauser = false;
    /// The pauser's automatic resume date, when a timed pause is on.
    std::optional<Date> automaticResumeDate;

    /// Protection counts as on: the filter is active or the endpoint protection is on.
    bool isOn() const { return !belongsToAnotherUser && (filter.is(ExtensionStatus::Case::active) || endpointOn); }

    friend bool operator==(const ProtectionInputs&, const ProtectionInputs&) = default;
};

/// The sidebar's footer line: a dot in a colour and a text.
struct ProtectionFooter {
    LocalizedText text;
    StatusColor color;
    friend bool operator==(const ProtectionFooter&, const ProtectionFooter&) = default;
};

/// Green "enforcing" when either service enforces; otherwise what the content filter says: checking
/// (grey), paused (orange) or not installed (grey). Services that belong to another user say so first.
ProtectionFooter protectionFooter(const ProtectionInputs& inputs);

}  // namespace harrowmet
