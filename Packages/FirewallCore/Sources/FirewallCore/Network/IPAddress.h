#pragma once

// IPv4 and IPv6 addresses with their hand-written text readers and printers. The C library's
// inet_pton/inet_ntop accept and print other forms (octal parts, dotted IPv4 tails), so they are
// not used.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "FirewallCore/Support/Hashing.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// An IPv4 address; the first octet of the dotted text is the most significant byte.
struct IPv4Address {
    std::uint32_t rawValue = 0;

    /// Exactly four decimal parts 0-255 without leading zeros, signs or spaces.
    static std::optional<IPv4Address> parse(std::string_view text);
    std::string description() const;

    friend constexpr bool operator==(const IPv4Address&, const IPv4Address&) = default;
};

/// An IPv6 address: `high` holds groups 0-3, `low` groups 4-7, group 0 in the top 16 bits.
struct IPv6Address {
    std::uint64_t high = 0;
    std::uint64_t low = 0;

    /// The eight 16-bit groups in text order.
    std::array<std::uint16_t, 8> groups() const;
    static IPv6Address fromGroups(const std::array<std::uint16_t, 8>& groups);

    /// Accepts "::" compression, a zone after "%" (dropped) and an embedded dotted IPv4 tail;
    /// brackets are not accepted.
    static std::optional<IPv6Address> parse(std::string_view text);
    /// Lower-case groups, the longest run (first of equal runs) of two or more zero groups as "::".
    std::string description() const;

    friend constexpr bool operator==(const IPv6Address&, const IPv6Address&) = default;
};

/// An address of either family. An IPv4 address never equals an IPv6 one, not even its
/// IPv4-mapped form.
class IPAddress {
public:
    enum class Case : std::uint8_t { v4, v6 };

    constexpr IPAddress(IPv4Address a) noexcept : case_(Case::v4), low_(a.rawValue) {}
    constexpr IPAddress(IPv6Address a) noexcept : case_(Case::v6), high_(a.high), low_(a.low) {}

    /// Trims white space, then tries the IPv4 reader and, only when that fails, the IPv6 reader.
    static std::optional<IPAddress> parse(std::string_view text);

    constexpr Case kind() const { return case_; }
    constexpr bool isIPv4() const { return case_ == Case::v4; }
    constexpr bool isIPv6() const { return case_ == Case::v6; }
    /// The payload; only meaningful for the matching case.
    constexpr IPv4Address v4() const { return IPv4Address{static_cast<std::uint32_t>(low_)}; }
    constexpr IPv6Address v6() const { return IPv6Address{high_, low_}; }

    std::string description() const;

    friend constexpr bool operator==(const IPAddress&, const IPAddress&) = default;

private:
    friend struct std::hash<IPAddress>;
    Case case_;
    std::uint64_t high_ = 0;  // zero for IPv4
    std::uint64_t low_ = 0;   // the IPv4 raw value, or groups 4-7
};

template <>
struct JsonCodec<IPv4Address> {
    static Json encode(const IPv4Address& v, JsonChannel);
    static IPv4Address decode(const Json& j, JsonChannel);
};
template <>
struct JsonCodec<IPv6Address> {
    static Json encode(const IPv6Address& v, JsonChannel);
    static IPv6Address decode(const Json& j, JsonChannel);
};
/// {"v4":{"_0":{...}}} or {"v6":{"_0":{...}}}.
template <>
struct JsonCodec<IPAddress> {
    static Json encode(const IPAddress& v, JsonChannel);
    static IPAddress decode(const Json& j, JsonChannel);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::IPv4Address> {
    std::size_t operator()(const harrowmet::IPv4Address& a) const noexcept { return harrowmet::hashValues(a.rawValue); }
};
template <>
struct std::hash<harrowmet::IPv6Address> {
    std::size_t operator()(const harrowmet::IPv6Address& a) const noexcept {
        return harrowmet::hashValues(a.high, a.low);
    }
};
template <>
struct std::hash<harrowmet::IPAddress> {
    std::size_t operator()(const harrowmet::IPAddress& a) const noexcept {
        if (a.isIPv4()) return harrowmet::hashValues(0, a.v4());
        return harrowmet::hashValues(1, a.v6());
    }
};
