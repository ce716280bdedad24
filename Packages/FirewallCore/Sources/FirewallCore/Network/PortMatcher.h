#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "FirewallCore/Support/Hashing.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// Which remote ports a rule covers.
struct PortMatcher {
    enum class Case : std::uint8_t { any, single, range };

    Case kind = Case::any;
    /// `single`: both bounds hold the port. `range`: a closed range, lower not above upper.
    std::uint16_t lowerBound = 0;
    std::uint16_t upperBound = 0;

    static constexpr PortMatcher any() { return PortMatcher{}; }
    static constexpr PortMatcher single(std::uint16_t port) { return PortMatcher{Case::single, port, port}; }
    /// Requires lower <= upper. Equal bounds stay a range (as JSON may carry one).
    static constexpr PortMatcher range(std::uint16_t lower, std::uint16_t upper) {
        return PortMatcher{Case::range, lower, upper};
    }

    /// The port of a `single` matcher.
    constexpr std::uint16_t port() const { return lowerBound; }

    /// A port field as typed: "", "*", "443", "+80", "1000-2000" (en or em dash too).
    static std::optional<PortMatcher> fromUserInput(std::string_view userInput);

    /// `any` matches also a request without a port; the others need one.
    constexpr bool matches(std::optional<std::uint16_t> port) const {
        switch (kind) {
            case Case::any: return true;
            case Case::single: return port && *port == lowerBound;
            case Case::range: return port && lowerBound <= *port && *port <= upperBound;
        }
        return false;
    }

    friend constexpr bool operator==(const PortMatcher& a, const PortMatcher& b) {
        if (a.kind != b.kind) return false;
        if (a.kind == Case::any) return true;
        if (a.kind == Case::single) return a.lowerBound == b.lowerBound;
        return a.lowerBound == b.lowerBound && a.upperBound == b.upperBound;
    }
};

/// {"any":{}}, {"single":{"_0":443}}, {"range":{"_0":[8000,8080]}}.
template <>
struct JsonCodec<PortMatcher> {
    static Json encode(const PortMatcher& v, JsonChannel);
    static PortMatcher decode(const Json& j, JsonChannel);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::PortMatcher> {
    std::size_t operator()(const harrowmet::PortMatcher& p) const noexcept {
        switch (p.kind) {
            case harrowmet::PortMatcher::Case::any: return harrowmet::hashValues(0);
            case harrowmet::PortMatcher::Case::single: return harrowmet::hashValues(1, p.lowerBound);
            case harrowmet::PortMatcher::Case::range: return harrowmet::hashValues(2, p.lowerBound, p.upperBound);
        }
        return 0;
    }
};
