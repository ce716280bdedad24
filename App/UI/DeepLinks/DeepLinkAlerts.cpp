/*
 * Turns the results of a protect link into ready-made alert requests: a question before the
 * change, a report after it, or a refusal when the link could not be used. The small helpers map
 * enum values to localization keys, and the builders pair those keys with their arguments and
 * buttons. Nothing is shown or changed here. The key listing reuses the same helpers, so it has to
 * grow together with the builders.
 */
#include "UI/DeepLinks/DeepLinkAlerts.h"

#include "UI/Localization/ShellKeys.h"

namespace harrowmet {
namespace {

// Trust has a key of its own; the other actions splice their raw value into a shared pattern, so
// changing a raw value also changes the key looked up.
std::string confirmTitleKey(ProtectAction action) {
    if (action == ProtectAction::trust) return "deeplink.trust.confirm.title %@";
    return "deeplink.protect.confirm." + std::string(rawValue(action)) + " %@";
}

// The keys are spelled out per action, with one placeholder for the application's name. The empty
// string is reached only by a value outside the listed cases.
std::string doneKey(ProtectAction action) {
    switch (action) {
        case ProtectAction::disableNetwork: return "deeplink.protect.done.disableNetwork %@";
        case ProtectAction::disableFiles: return "deeplink.protect.done.disableFiles %@";
        case ProtectAction::isolate: return "deeplink.protect.done.isolate %@";
        case ProtectAction::trust: return "deeplink.protect.done.trust %@";
        case ProtectAction::networkGuard: return "deeplink.protect.done.networkGuard %@";
        case ProtectAction::fileGuard: return "deeplink.protect.done.fileGuard %@";
    }
    return "";
}

std::string refusalKey(DeepLinkRefusal refusal) {
    switch (refusal) {
        case DeepLinkRefusal::unreadable: return "deeplink.refused.unreadable";
        case DeepLinkRefusal::unknownAction: return "deeplink.refused.unknownAction";
        case DeepLinkRefusal::missingApplication: return "deeplink.refused.missingApplication";
        case DeepLinkRefusal::invalidApplication: return "deeplink.refused.invalidApplication";
    }
    // A value outside the enum falls back to the unreadable text, so the alert still has a
    // message.
    return "deeplink.refused.unreadable";
}

constexpr std::string_view refusedTitleKey = "deeplink.refused.title";
constexpr std::string_view sourceKey = "deeplink.protect.confirm.source %@ %@";
constexpr std::string_view noSourceKey = "deeplink.protect.confirm.noSource %@";
constexpr std::string_view applyKey = "deeplink.protect.confirm.apply";
constexpr std::string_view trustKey = "deeplink.trust.confirm.trust";

}  // namespace

AlertRequest protectConfirmationAlert(const ProtectConfirmation& request) {
    // The placeholders must match the arguments in number and order: identifier then sender with a
    // source, the identifier alone without one.
    LocalizedText message =
        request.source ? LocalizedText(std::string(sourceKey), {request.bundleIdentifier, *request.source})
                       : LocalizedText(std::string(noSourceKey), {request.bundleIdentifier});
    const std::string_view agree = request.action == ProtectAction::trust ? trustKey : applyKey;
    // The order is fixed by protectConfirmationAgreeButton: Cancel sits at index 0 and the
    // agreeing button at 1. Swapping them would make the default button agree.
    return AlertRequest{LocalizedText(confirmTitleKey(request.action), {request.appName}), std::move(message),
                        {AlertRequest::Button{LocalizedText(std::string(ShellKeys::actionCancel)), true, false},
                         AlertRequest::Button{LocalizedText(std::string(agree)), false, false}}};
}

std::optional<AlertRequest> protectOutcomeAlert(ProtectAction action, ProtectOutcome outcome, const std::string& name) {
    std::string key;
    switch (outcome) {
        case ProtectOutcome::applied: key = doneKey(action); break;
        case ProtectOutcome::appNotFound: key = "deeplink.protect.notFound %@"; break;
        case ProtectOutcome::refusedByLock: key = "deeplink.protect.locked %@"; break;
        case ProtectOutcome::keptStricter: key = "deeplink.protect.kept %@"; break;
        case ProtectOutcome::failed: key = "deeplink.protect.failed %@"; break;
        // These three outcomes end without an alert, so the caller must be ready for an empty
        // result.
        case ProtectOutcome::declined:
        case ProtectOutcome::throttled:
        case ProtectOutcome::ownCode: return std::nullopt;
    }
    // The whole report is in the title and the message stays empty. OK counts as the cancel
    // button, so Escape closes the alert too.
    return AlertRequest{LocalizedText(key, {name}), LocalizedText(),
                        {AlertRequest::Button{LocalizedText(std::string(ShellKeys::actionOK)), true, false}}};
}

AlertRequest deepLinkRefusalAlert(DeepLinkRefusal refusal) {
    return AlertRequest{LocalizedText(std::string(refusedTitleKey)), LocalizedText(refusalKey(refusal)),
                        {AlertRequest::Button{LocalizedText(std::string(ShellKeys::actionOK)), true, false}}};
}

std::set<std::string> deepLinkLocalizationKeys() {
    std::set<std::string> keys{std::string(sourceKey), std::string(noSourceKey), std::string(applyKey),
                               std::string(trustKey), std::string(ShellKeys::actionCancel),
                               std::string(ShellKeys::actionOK)};
    keys.insert(std::string(refusedTitleKey));
    for (const DeepLinkRefusal refusal : {DeepLinkRefusal::unreadable, DeepLinkRefusal::unknownAction,
                                          DeepLinkRefusal::missingApplication, DeepLinkRefusal::invalidApplication})
        keys.insert(refusalKey(refusal));
    // Walking the full action list picks up a new action's confirmation title by itself, while
    // doneKey needs its own case.
    for (const ProtectAction action : protectActionAllCases) {
        keys.insert(confirmTitleKey(action));
        keys.insert(doneKey(action));
    }
    // These literals repeat the ones in protectOutcomeAlert and must be kept in step by hand.
    for (const char* key : {"deeplink.protect.notFound %@", "deeplink.protect.locked %@", "deeplink.protect.kept %@",
                            "deeplink.protect.failed %@"})
        keys.insert(key);
    return keys;
}

}  // namespace harrowmet
