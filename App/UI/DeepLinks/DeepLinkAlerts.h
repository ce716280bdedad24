#pragma once

#include <optional>
#include <set>
#include <string>

#include "Application/DeepLinks/ProtectDeepLinkHandler.h"
#include "UI/DesignSystem/AlertPresenter.h"

namespace harrowmet {

/// The question before a protect link changes anything: it names the change, the application by
/// name and identifier, and the sender marked as not verified. Cancel is the first button (the
/// default, also Escape); the second carries the change out.
AlertRequest protectConfirmationAlert(const ProtectConfirmation& request);
/// Index of the button that agrees.
inline constexpr std::size_t protectConfirmationAgreeButton = 1;

/// What the person is told after a protect link, or nothing for outcomes shown to no one.
std::optional<AlertRequest> protectOutcomeAlert(ProtectAction action, ProtectOutcome outcome, const std::string& name);

/// Why a link was not followed, for the person who opened it.
AlertRequest deepLinkRefusalAlert(DeepLinkRefusal refusal);

/// Every key the alerts can use.
std::set<std::string> deepLinkLocalizationKeys();

}  // namespace harrowmet
