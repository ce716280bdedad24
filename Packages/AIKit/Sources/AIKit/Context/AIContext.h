/*
 * Holds the data that describes one question, from the scene and the applications concerned to the
 * request, recent activity and the user's own words. These are plain values without behaviour:
 * AIContextSanitizer copies a context and cleans the copy, and the JsonCodec specialisations at
 * the end convert it to and from JSON. The name table links the two forms of a scene, and both the
 * codec and the lookup by text rely on it.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// What one question to the language model is about. The kit treats every text here as opaque: it scrubs,
/// shortens and prints them, never interprets them.
struct AIContext {
    // A new enumerator also needs a row in aiContextSceneNames, which supplies the text for
    // encoding and decoding.
    enum class Scene {
        explainAppPolicy,
        suggestForNetworkAsk,
        suggestForProcessAsk,
        suggestForFileAsk,
        analyzeActivity,
        reviewGlobalPolicy,
        triageNewApps,
        explainActivityEvent,
        explainSituation,
        reviewAllApps,
        reviewImport,
        composeRule,
    };

    /// The policy picture of one application.
    struct AppSummary {
        std::string displayName;
        std::string bundleIdentifier;
        std::optional<std::string> teamIdentifier;
        bool isSigned = false;
        std::string protectionMode;
        std::string networkMode;
        std::string networkSource;
        std::string fileDefault;
        std::string fileSource;
        std::string childProcessPolicy;
        std::string childProcessSource;
        bool isForcedIsolated = false;
        // The sanitizer scrubs both target lists for secrets but does not shorten paths in them,
        // as it does for folderRules.
        std::vector<std::string> allowedTargets;
        std::vector<std::string> blockedTargets;
        std::vector<std::string> folderRules;
        friend bool operator==(const AppSummary&, const AppSummary&) = default;
    };

    /// The pending or observed request.
    struct Request {
        std::string target;
        std::optional<std::uint16_t> port;
        std::string direction;
        // Each entry is shortened and scrubbed on its own by the sanitizer.
        std::vector<std::string> processChain;
        friend bool operator==(const Request&, const Request&) = default;
    };

    // One line of activity as finished text; a struct of its own so that it is encoded as an
    // object.
    struct ActivitySummary {
        std::string line;
        friend bool operator==(const ActivitySummary&, const ActivitySummary&) = default;
    };

    Scene scene = Scene::explainAppPolicy;
    // Independent of apps: either, both or neither may be filled, and the codec keeps them under
    // separate keys.
    std::optional<AppSummary> app;
    std::vector<AppSummary> apps;
    std::optional<Request> request;
    // Order matters, as the sanitizer keeps the front of the list. With its default of 20 lines
    // for the cloud level, 25 entries lose their last 5.
    std::vector<ActivitySummary> recentActivity;
    std::vector<std::string> globalSummary;
    std::optional<std::string> userNote;
    std::optional<std::string> focusSection;
    std::vector<std::string> userPreferences;

    // Compares member by member, so a new field takes part without any change here.
    friend bool operator==(const AIContext&, const AIContext&) = default;
};

// One row for each enumerator. The texts are part of the JSON form, so renaming one makes JSON
// written earlier unreadable for that scene.
inline constexpr std::pair<AIContext::Scene, std::string_view> aiContextSceneNames[] = {
    {AIContext::Scene::explainAppPolicy, "explainAppPolicy"},
    {AIContext::Scene::suggestForNetworkAsk, "suggestForNetworkAsk"},
    {AIContext::Scene::suggestForProcessAsk, "suggestForProcessAsk"},
    {AIContext::Scene::suggestForFileAsk, "suggestForFileAsk"},
    {AIContext::Scene::analyzeActivity, "analyzeActivity"},
    {AIContext::Scene::reviewGlobalPolicy, "reviewGlobalPolicy"},
    {AIContext::Scene::triageNewApps, "triageNewApps"},
    {AIContext::Scene::explainActivityEvent, "explainActivityEvent"},
    {AIContext::Scene::explainSituation, "explainSituation"},
    {AIContext::Scene::reviewAllApps, "reviewAllApps"},
    {AIContext::Scene::reviewImport, "reviewImport"},
    {AIContext::Scene::composeRule, "composeRule"},
};

std::string_view rawValue(AIContext::Scene scene);
std::optional<AIContext::Scene> aiContextSceneFromRawValue(std::string_view text);

// A scene is a bare JSON string, with both directions using the same table.
template <>
struct JsonCodec<AIContext::Scene> {
    static Json encode(AIContext::Scene v, JsonChannel) { return std::string(rawValue(v)); }
    static AIContext::Scene decode(const Json& j, JsonChannel) { return json::readEnum(j, aiContextSceneNames); }
};
// The specialisations must be declared before code that uses these codecs, or the compiler would
// instantiate the general template instead.
template <>
struct JsonCodec<AIContext::AppSummary> {
    static Json encode(const AIContext::AppSummary& v, JsonChannel channel);
    static AIContext::AppSummary decode(const Json& j, JsonChannel channel);
};
template <>
struct JsonCodec<AIContext::Request> {
    static Json encode(const AIContext::Request& v, JsonChannel channel);
    static AIContext::Request decode(const Json& j, JsonChannel channel);
};
template <>
struct JsonCodec<AIContext::ActivitySummary> {
    static Json encode(const AIContext::ActivitySummary& v, JsonChannel channel);
    static AIContext::ActivitySummary decode(const Json& j, JsonChannel channel);
};
/// Field names as keys; absent optionals are left out and read back as absent; every other key is required.
template <>
struct JsonCodec<AIContext> {
    static Json encode(const AIContext& v, JsonChannel channel);
    static AIContext decode(const Json& j, JsonChannel channel);
};

}  // namespace harrowmet
