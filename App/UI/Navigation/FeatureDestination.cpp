/*
 * Maps each sidebar page to its identity, its title key and its symbol name, and finds a page
 * again from its identity. The mappings are switches that return string literals, so the views
 * stay valid for the whole run. A new page needs a case in each switch and an entry in
 * featureDestinationAllCases, which the reverse lookup walks.
 */
#include "UI/Navigation/FeatureDestination.h"

namespace harrowmet {

std::string_view rawValue(FeatureDestination destination) {
    // There is no default case, so a compiler that checks switches over enums can report a page
    // left out.
    switch (destination) {
        case FeatureDestination::overview: return "overview";
        case FeatureDestination::applications: return "applications";
        case FeatureDestination::activity: return "activity";
        case FeatureDestination::globalControl: return "globalControl";
        case FeatureDestination::aiAssistant: return "aiAssistant";
        case FeatureDestination::settings: return "settings";
        case FeatureDestination::featuredApps: return "featuredApps";
        case FeatureDestination::about: return "about";
    }
    // Reached only by a value outside the enum, such as one cast from a bad integer.
    return "overview";
}

// Compares with rawValue() page by page, so the two cannot drift apart. Case counts: "settings" is
// found, "Settings" and an empty text are not.
std::optional<FeatureDestination> featureDestination(std::string_view text) {
    for (FeatureDestination d : featureDestinationAllCases)
        if (rawValue(d) == text) return d;
    return std::nullopt;
}

std::string_view title(FeatureDestination destination) {
    switch (destination) {
        case FeatureDestination::overview: return "sidebar.overview";
        case FeatureDestination::applications: return "sidebar.applications";
        case FeatureDestination::activity: return "sidebar.activity";
        case FeatureDestination::globalControl: return "sidebar.globalControl";
        case FeatureDestination::aiAssistant: return "sidebar.aiAssistant";
        case FeatureDestination::settings: return "sidebar.settings";
        case FeatureDestination::featuredApps: return "sidebar.featuredApps";
        case FeatureDestination::about: return "sidebar.about";
    }
    return "sidebar.overview";
}

std::string_view systemImage(FeatureDestination destination) {
    switch (destination) {
        case FeatureDestination::overview: return "gauge.with.dots.needle.33percent";
        case FeatureDestination::applications: return "square.grid.2x2";
        case FeatureDestination::activity: return "waveform.path.ecg";
        case FeatureDestination::globalControl: return "slider.horizontal.3";
        case FeatureDestination::aiAssistant: return "sparkles";
        case FeatureDestination::settings: return "gearshape";
        case FeatureDestination::featuredApps: return "star.square.on.square";
        case FeatureDestination::about: return "info.circle";
    }
    return "info.circle";
}

// The parameter has no name because the current mode does not affect the result; each call returns
// a fresh copy of the full list.
std::vector<ProtectionPreset> EndpointCapability::presets(std::optional<ProtectionMode>) {
    return {protectionPresetAllCases.begin(), protectionPresetAllCases.end()};
}

}  // namespace harrowmet
