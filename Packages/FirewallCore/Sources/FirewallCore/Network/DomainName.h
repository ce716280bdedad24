#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "FirewallCore/Support/Hashing.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// The normalised domain of a host rule: lower case, without trailing dots, international labels
/// in their "xn--" form. `name` is kept in NFC (ASCII whenever built from text).
struct DomainName {
    std::string name;
    /// Stands for the subdomains of `name` only, the name itself excluded ("*.b.c").
    bool isWildcardParent = false;

    /// The normalised text when it is a plausible domain name; `isWildcardParent` false.
    static std::optional<DomainName> parse(std::string_view text);
    /// Trim white space and strip trailing dots (repeatedly, until neither changes the text),
    /// lower-case, Punycode-encode. No plausibility test. A fixed point: normalising the result
    /// gives it back.
    static std::string normalize(std::string_view text);
    static bool isPlausible(std::string_view name);
    /// A copy with `isWildcardParent` set.
    static DomainName wildcardParent(const DomainName& of);

    /// Normalises `host` and compares it with the stored name.
    bool matches(std::string_view host, bool includingSubdomains) const;
    /// The same for a host already passed through `normalize`.
    bool matchesNormalized(std::string_view normalizedHost, bool includingSubdomains) const;

    /// "*." + name for a wildcard parent, else name.
    std::string description() const;
    /// As `description`, with the name decoded for display.
    std::string displayName() const;

    friend bool operator==(const DomainName&, const DomainName&) = default;
};

/// {"name": text, "isWildcardParent": boolean}; the name is read as stored (brought to NFC only).
template <>
struct JsonCodec<DomainName> {
    static Json encode(const DomainName& v, JsonChannel);
    static DomainName decode(const Json& j, JsonChannel);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::DomainName> {
    std::size_t operator()(const harrowmet::DomainName& d) const noexcept {
        return harrowmet::hashValues(d.name, d.isWildcardParent);
    }
};
