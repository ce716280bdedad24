/*
 * Turns an activity event into the names, path, text keys, status and symbol used to show it. The
 * naming functions try their sources in order of preference and stop at the first that applies,
 * passing display names through AskPromptTexts::displaySafe. The enum mappings are plain switches
 * with a fallback after them, and hold no state.
 */
#include "Features/Activity/ActivityNaming.h"

#include "Application/Services/Discovery/ApplicationRegistry.h"
#include "Features/Activity/AskPromptModel.h"
#include "FirewallCore/Activity/ActivityAggregator.h"
#include "FirewallCore/File/FilePath.h"
#include "FirewallCore/Identity/ApplicationBundle.h"

namespace harrowmet {

namespace ActivityNaming {

std::string originName(const ActivityEvent& event, const ApplicationRegistry* registry) {
    if (registry) {
        // Bundle and team identifier are matched together. A null registry skips this step, and
        // the event's own data decides.
        if (auto record = registry->recordMatchingBundle(event.subjectIdentifier(), event.subjectTeamIdentifier()))
            return AskPromptTexts::displaySafe(record->displayName ? *record->displayName : record->identity().bundleIdentifier());
    }
    if (event.originBundlePath())
        return AskPromptTexts::displaySafe(ApplicationBundle::name(FilePath(*event.originBundlePath())));
    return AskPromptTexts::displaySafe(event.subjectIdentifier());
}

std::optional<std::string> programName(const ActivityEvent& event) {
    auto name = ActivityAggregator::programName(event);
    if (name) *name = AskPromptTexts::displaySafe(*name);
    return name;
}

std::optional<std::string> programPath(const ActivityEvent& event) {
    // A relative or empty executable does not count: with executable "curl" and subject
    // "/usr/bin/curl", the subject is returned. The path comes back unchanged, without the
    // displaySafe step the names get.
    if (event.executable() && event.executable()->starts_with('/')) return event.executable();
    if (event.subjectIdentifier().starts_with('/')) return event.subjectIdentifier();
    return std::nullopt;
}

}  // namespace ActivityNaming

std::string_view title(ActivityEvent::Outcome outcome) {
    switch (outcome) {
        case ActivityEvent::Outcome::allowed: return "verdict.allow";
        case ActivityEvent::Outcome::blocked: return "verdict.block";
        case ActivityEvent::Outcome::asked: return "verdict.ask";
        case ActivityEvent::Outcome::partiallyAllowed: return "activity.outcome.partial";
    }
    // Reached only for a value outside the enumerators; with no default case, compilers can warn
    // when a new outcome is left unhandled.
    return "verdict.ask";
}

SemanticStatus status(ActivityEvent::Outcome outcome) {
    switch (outcome) {
        case ActivityEvent::Outcome::allowed: return SemanticStatus::allow;
        case ActivityEvent::Outcome::blocked: return SemanticStatus::block;
        case ActivityEvent::Outcome::asked: return SemanticStatus::ask;
        case ActivityEvent::Outcome::partiallyAllowed: return SemanticStatus::custom;
    }
    // Unlike title, which falls back to the ask text, an unknown outcome gets a neutral status
    // here.
    return SemanticStatus::neutral;
}

std::string_view systemImage(ActivityEvent::Kind kind) {
    switch (kind) {
        case ActivityEvent::Kind::network: return "network";
        case ActivityEvent::Kind::fileAccess: return "folder";
        case ActivityEvent::Kind::processLaunch: return "arrow.triangle.branch";
    }
    return "network";
}

}  // namespace harrowmet
