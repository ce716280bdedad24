/*
 * Builds application identities from normalised texts and handles their JSON form and hashing. The
 * constructor brings each text to NFC, and decoding goes through that constructor as well.
 * Equality and hashing can therefore work on plain bytes, whichever way an identity was made.
 */
#include "FirewallCore/Identity/AppIdentity.h"

#include "FirewallCore/Support/Hashing.h"
#include "FirewallCore/Support/Text.h"

namespace harrowmet {

namespace {
std::optional<std::string> nfc(const std::optional<std::string>& s) {
    // Absent stays absent and is not turned into an empty text, since equality tells the two
    // apart.
    if (!s) return std::nullopt;
    return text::nfc(*s);
}
}  // namespace

AppIdentity::AppIdentity(std::string bundleIdentifier, std::optional<std::string> teamIdentifier,
                         std::optional<std::string> signingIdentifier)
    : bundleIdentifier_(text::nfc(bundleIdentifier)),
      teamIdentifier_(nfc(teamIdentifier)),
      signingIdentifier_(nfc(signingIdentifier)) {}

Json JsonCodec<AppIdentity>::encode(const AppIdentity& v, JsonChannel) {
    Json out = Json::object();
    out["bundleIdentifier"] = v.bundleIdentifier();
    if (v.teamIdentifier()) out["teamIdentifier"] = *v.teamIdentifier();
    if (v.signingIdentifier()) out["signingIdentifier"] = *v.signingIdentifier();
    return out;
}

AppIdentity JsonCodec<AppIdentity>::decode(const Json& j, JsonChannel) {
    json::expectObject(j);
    std::string bundleIdentifier = json::stringField(j, "bundleIdentifier");
    auto team = json::optionalStringField(j, "teamIdentifier");
    auto signing = json::optionalStringField(j, "signingIdentifier");
    return AppIdentity(std::move(bundleIdentifier), std::move(team), std::move(signing));
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::AppIdentity>::operator()(const harrowmet::AppIdentity& a) const noexcept {
    // Needs no canonical hash, unlike the notes of file rules, because the stored texts are
    // already normalised.
    return harrowmet::hashValues(a.bundleIdentifier(), a.teamIdentifier(), a.signingIdentifier());
}
