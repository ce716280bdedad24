#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// How an application is known; the key of every map from applications to policies. A program
/// outside any application bundle is known by the full path of its executable, which then stands
/// in the bundle identifier (an executable-path identity).
///
/// The texts are kept in NFC, so byte equality is canonical equivalence.
class AppIdentity {
public:
    explicit AppIdentity(std::string bundleIdentifier, std::optional<std::string> teamIdentifier = std::nullopt,
                         std::optional<std::string> signingIdentifier = std::nullopt);

    const std::string& bundleIdentifier() const { return bundleIdentifier_; }
    const std::optional<std::string>& teamIdentifier() const { return teamIdentifier_; }
    const std::optional<std::string>& signingIdentifier() const { return signingIdentifier_; }

    bool isExecutablePathIdentity() const { return !bundleIdentifier_.empty() && bundleIdentifier_.front() == '/'; }

    friend bool operator==(const AppIdentity&, const AppIdentity&) = default;

private:
    std::string bundleIdentifier_;
    std::optional<std::string> teamIdentifier_;
    std::optional<std::string> signingIdentifier_;
};

/// {"bundleIdentifier", "teamIdentifier"?, "signingIdentifier"?}, the same in every channel.
template <>
struct JsonCodec<AppIdentity> {
    static Json encode(const AppIdentity& v, JsonChannel channel);
    static AppIdentity decode(const Json& j, JsonChannel channel);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::AppIdentity> {
    std::size_t operator()(const harrowmet::AppIdentity& a) const noexcept;
};
