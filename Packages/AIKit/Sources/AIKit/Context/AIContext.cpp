/*
 * Turns a question's context into JSON and back, one codec per struct, with the scene written by
 * its name from the table in the header. The codec of AIContext drives the others: it hands its
 * channel to the nested application, request and activity values, while text lists go through two
 * small helpers. Each encode and its decode must use the same keys, because a key that is written
 * but not read, or read but not written, breaks the round trip.
 */
#include "AIKit/Context/AIContext.h"

namespace harrowmet {

namespace {

// Callers store the result even for an empty list, since decoding requires the key to be there.
Json strings(const std::vector<std::string>& values) { return Json(values); }

// Fetches the value under the key, then reads its elements one by one as strings.
std::vector<std::string> readStrings(const Json& o, std::string_view key) {
    return json::field(o, key, [](const Json& a) { return json::arrayOf(a, json::readString); });
}

}  // namespace

std::string_view rawValue(AIContext::Scene scene) { return json::enumName(scene, aiContextSceneNames); }

// Scans the table for an exact, case-sensitive match: "reviewImport" gives its scene, while
// "ReviewImport" gives none.
std::optional<AIContext::Scene> aiContextSceneFromRawValue(std::string_view text) {
    for (const auto& [scene, name] : aiContextSceneNames)
        if (name == text) return scene;
    return std::nullopt;
}

// A new field has to be added here, in decode and in the struct; the compiler does not notice a
// key missing from one side.
Json JsonCodec<AIContext::AppSummary>::encode(const AIContext::AppSummary& v, JsonChannel) {
    Json j = Json::object();
    j["displayName"] = v.displayName;
    j["bundleIdentifier"] = v.bundleIdentifier;
    // Without a team the key is left out rather than written as null.
    if (v.teamIdentifier) j["teamIdentifier"] = *v.teamIdentifier;
    j["isSigned"] = v.isSigned;
    j["protectionMode"] = v.protectionMode;
    j["networkMode"] = v.networkMode;
    j["networkSource"] = v.networkSource;
    j["fileDefault"] = v.fileDefault;
    j["fileSource"] = v.fileSource;
    j["childProcessPolicy"] = v.childProcessPolicy;
    j["childProcessSource"] = v.childProcessSource;
    j["isForcedIsolated"] = v.isForcedIsolated;
    j["allowedTargets"] = strings(v.allowedTargets);
    j["blockedTargets"] = strings(v.blockedTargets);
    j["folderRules"] = strings(v.folderRules);
    return j;
}

AIContext::AppSummary JsonCodec<AIContext::AppSummary>::decode(const Json& j, JsonChannel) {
    json::expectObject(j);
    AIContext::AppSummary v;
    v.displayName = json::stringField(j, "displayName");
    v.bundleIdentifier = json::stringField(j, "bundleIdentifier");
    // The one field here that may be missing; it then stays empty, matching what encode left out.
    v.teamIdentifier = json::optionalStringField(j, "teamIdentifier");
    v.isSigned = json::boolField(j, "isSigned");
    v.protectionMode = json::stringField(j, "protectionMode");
    v.networkMode = json::stringField(j, "networkMode");
    v.networkSource = json::stringField(j, "networkSource");
    v.fileDefault = json::stringField(j, "fileDefault");
    v.fileSource = json::stringField(j, "fileSource");
    v.childProcessPolicy = json::stringField(j, "childProcessPolicy");
    v.childProcessSource = json::stringField(j, "childProcessSource");
    v.isForcedIsolated = json::boolField(j, "isForcedIsolated");
    v.allowedTargets = readStrings(j, "allowedTargets");
    v.blockedTargets = readStrings(j, "blockedTargets");
    v.folderRules = readStrings(j, "folderRules");
    return v;
}

Json JsonCodec<AIContext::Request>::encode(const AIContext::Request& v, JsonChannel) {
    Json j = Json::object();
    j["target"] = v.target;
    // Port 443 is written as the number 443; a request without a port has no such key.
    if (v.port) j["port"] = *v.port;
    j["direction"] = v.direction;
    j["processChain"] = strings(v.processChain);
    return j;
}

AIContext::Request JsonCodec<AIContext::Request>::decode(const Json& j, JsonChannel) {
    json::expectObject(j);
    AIContext::Request v;
    v.target = json::stringField(j, "target");
    // Read with the field's own 16-bit type, so the two must change together.
    v.port = json::optionalField(j, "port", json::readInteger<std::uint16_t>);
    v.direction = json::stringField(j, "direction");
    v.processChain = readStrings(j, "processChain");
    return v;
}

Json JsonCodec<AIContext::ActivitySummary>::encode(const AIContext::ActivitySummary& v, JsonChannel) {
    // An object with a single key rather than a bare string, the shape that decode's expectObject
    // asks for.
    return Json{{"line", v.line}};
}

AIContext::ActivitySummary JsonCodec<AIContext::ActivitySummary>::decode(const Json& j, JsonChannel) {
    json::expectObject(j);
    return AIContext::ActivitySummary{json::stringField(j, "line")};
}

Json JsonCodec<AIContext>::encode(const AIContext& v, JsonChannel channel) {
    Json j = Json::object();
    // Writing the name instead of the number lets enumerators be reordered without changing the
    // meaning of stored JSON.
    j["scene"] = std::string(rawValue(v.scene));
    json::putOptional(j, "app", v.app, channel);
    // The list is written even when it is empty, unlike app and request, whose keys appear only
    // when they hold a value.
    j["apps"] = json::encodeArray(v.apps, channel);
    json::putOptional(j, "request", v.request, channel);
    j["recentActivity"] = json::encodeArray(v.recentActivity, channel);
    j["globalSummary"] = strings(v.globalSummary);
    if (v.userNote) j["userNote"] = *v.userNote;
    if (v.focusSection) j["focusSection"] = *v.focusSection;
    j["userPreferences"] = strings(v.userPreferences);
    return j;
}

AIContext JsonCodec<AIContext>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    AIContext v;
    v.scene = json::codedField<AIContext::Scene>(j, "scene", channel);
    v.app = json::optionalCodedField<AIContext::AppSummary>(j, "app", channel);
    // json::field passes its reader nothing but the value, so the lambda captures the channel to
    // carry it to each element.
    v.apps = json::field(j, "apps", [channel](const Json& a) { return json::codedArray<AIContext::AppSummary>(a, channel); });
    v.request = json::optionalCodedField<AIContext::Request>(j, "request", channel);
    v.recentActivity = json::field(
        j, "recentActivity", [channel](const Json& a) { return json::codedArray<AIContext::ActivitySummary>(a, channel); });
    v.globalSummary = readStrings(j, "globalSummary");
    v.userNote = json::optionalStringField(j, "userNote");
    v.focusSection = json::optionalStringField(j, "focusSection");
    v.userPreferences = readStrings(j, "userPreferences");
    return v;
}

}  // namespace harrowmet
