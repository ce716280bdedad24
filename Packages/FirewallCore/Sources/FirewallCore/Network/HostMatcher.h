#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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
        IPAddress address = IPv4Address{};
        friend bool operator==(const Address&, const Address&) = default;
    };
    struct Range {
        IPNetwork network{IPv4Address{}, 0};
        friend bool operator==(const Range&, const Range&) = default;
    };
    struct Keyword {
        std::string text;  // a fragment of the host name, as written (NFC)
        friend bool operator==(const Keyword&, const Keyword&) = default;
    };
    struct LocalNetwork {
        friend bool operator==(const LocalNetwork&, const LocalNetwork&) = default;
    };

    // The cases.
    static HostMatcher any() { return HostMatcher(Case::any); }
    static HostMatcher domain(DomainName name, bool includesSubdomains) {
        HostMatcher m(Case::domain);
        m.domain_ = Domain{std::move(name), includesSubdomains};
        return m;
    }
    static HostMatcher address(IPAddress a) {
        HostMatcher m(Case::address);
        m.address_.address = a;
        return m;
    }
    static HostMatcher range(IPNetwork n) {
        HostMatcher m(Case::range);
        m.range_.network = n;
        return m;
    }
    static HostMatcher keyword(std::string text) {
        HostMatcher m(Case::keyword);
        m.keyword_.text = std::move(text);
        return m;
    }
    static HostMatcher localNetwork() { return HostMatcher(Case::localNetwork); }

    /// The subdomains of `of`, the name itself excluded.
    static HostMatcher subdomainsOnly(const DomainName& of);

    /// What a user typed or pasted: a URL, a host with or without port, an address, a network or
    /// a wildcard domain. Never gives `any`, `keyword` or `localNetwork`.
    static std::optional<HostMatcher> fromUserInput(std::string_view userInput);
    /// A keyword from the rule sheet: trimmed and lower-cased; nothing when empty, not UTF-8, or
    /// holding "/", white space (tab, no-break space, line separators, ...) or a control character.
    static std::optional<HostMatcher> keywordFromUserInput(std::string_view userInput);

    /// Loopback, private and link-local networks, built once on first use.
    static const std::vector<IPNetwork>& localNetworks();

    /// The host part of typed input: scheme, path, user information, brackets and port removed.
    static std::string_view hostPortion(std::string_view text);
    /// A "/" followed by digits only, after something `IPAddress::parse` accepts.
    static bool looksLikeCIDR(std::string_view text);

    Case kind() const { return case_; }
    /// The payload of the case T (Domain, Address, Range or Keyword) stands for, or null when the
    /// matcher is another case.
    template <class T>
    const T* as() const;

    /// Reads only the request's remote domain and remote address.
    bool matches(const NetworkAccessRequest& request) const;
    bool matches(const PreparedNetworkRequest& request) const;

    /// Same case and equal payload.
    friend bool operator==(const HostMatcher& a, const HostMatcher& b);

private:
    explicit HostMatcher(Case c) : case_(c) {}
    // Plain members rather than a std::variant: g++ 12 reports false "maybe uninitialized"
    // warnings for variants of strings at -O2 and above. Only the current case's member is used.
    Case case_;
    Domain domain_;
    Address address_;
    Range range_;
    Keyword keyword_;
};

template <class T>
const T* HostMatcher::as() const {
    if constexpr (std::is_same_v<T, Domain>) return case_ == Case::domain ? &domain_ : nullptr;
    else if constexpr (std::is_same_v<T, Address>) return case_ == Case::address ? &address_ : nullptr;
    else if constexpr (std::is_same_v<T, Range>) return case_ == Case::range ? &range_ : nullptr;
    else {
        static_assert(std::is_same_v<T, Keyword>, "only cases with a payload have one");
        return case_ == Case::keyword ? &keyword_ : nullptr;
    }
}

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
