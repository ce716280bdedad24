#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "FirewallCore/Network/DomainName.h"
#include "FirewallCore/Network/IPAddress.h"
#include "FirewallCore/Network/IPNetwork.h"
#include "FirewallCore/Network/NetworkAccessRequest.h"
#include "FirewallCore/Support/Hashing.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// Which remote hosts a network rule applies to.
class HostMatcher {
public:
    enum class Case : std::uint8_t { any, domain, address, range, keyword, localNetwork };

    struct Any {
        friend bool operator==(const Any&, const Any&) = default;
    };
    struct Domain {
        DomainName name;
        bool includesSubdomains = false;
        friend bool operator==(const Domain&, const Domain&) = default;
    };
    struct Address {
        IPAddress address;
        friend bool operator==(const Address&, const Address&) = default;
    };
    struct Range {
        IPNetwork network;
        friend bool operator==(const Range&, const Range&) = default;
    };
    struct Keyword {
        std::string text;  // a fragment of the host name, as written (NFC)
        friend bool operator==(const Keyword&, const Keyword&) = default;
    };
    struct LocalNetwork {
        friend bool operator==(const LocalNetwork&, const LocalNetwork&) = default;
    };
    /// Alternatives in the order of `Case`.
    using Payload = std::variant<Any, Domain, Address, Range, Keyword, LocalNetwork>;

    // The cases.
    static HostMatcher any() { return HostMatcher(Any{}); }
    static HostMatcher domain(DomainName name, bool includesSubdomains) {
        return HostMatcher(Domain{std::move(name), includesSubdomains});
    }
    static HostMatcher address(IPAddress a) { return HostMatcher(Address{a}); }
    static HostMatcher range(IPNetwork n) { return HostMatcher(Range{n}); }
    static HostMatcher keyword(std::string text) { return HostMatcher(Keyword{std::move(text)}); }
    static HostMatcher localNetwork() { return HostMatcher(LocalNetwork{}); }

    /// The subdomains of `of`, the name itself excluded.
    static HostMatcher subdomainsOnly(const DomainName& of);

    /// What a user typed or pasted: a URL, a host with or without port, an address, a network or
    /// a wildcard domain. Never gives `any`, `keyword` or `localNetwork`.
    static std::optional<HostMatcher> fromUserInput(std::string_view userInput);
    /// A keyword from the rule sheet: trimmed and lower-cased; nothing when empty or holding a
    /// space or "/".
    static std::optional<HostMatcher> keywordFromUserInput(std::string_view userInput);

    /// Loopback, private and link-local networks, built once on first use.
    static const std::vector<IPNetwork>& localNetworks();

    /// The host part of typed input: scheme, path, user information, brackets and port removed.
    static std::string_view hostPortion(std::string_view text);
    /// A "/" followed by digits only, after something `IPAddress::parse` accepts.
    static bool looksLikeCIDR(std::string_view text);

    Case kind() const { return static_cast<Case>(payload_.index()); }
    const Payload& payload() const { return payload_; }
    template <class T>
    const T* as() const { return std::get_if<T>(&payload_); }

    /// Reads only the request's remote domain and remote address.
    bool matches(const NetworkAccessRequest& request) const;
    bool matches(const PreparedNetworkRequest& request) const;

    friend bool operator==(const HostMatcher&, const HostMatcher&) = default;

private:
    explicit HostMatcher(Payload payload) : payload_(std::move(payload)) {}
    Payload payload_;
};

/// {"caseName":{...}} with unlabelled payloads under "_0"; payloads are read as stored.
template <>
struct JsonCodec<HostMatcher> {
    static Json encode(const HostMatcher& v, JsonChannel);
    static HostMatcher decode(const Json& j, JsonChannel);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::HostMatcher> {
    std::size_t operator()(const harrowmet::HostMatcher& m) const noexcept;
};
