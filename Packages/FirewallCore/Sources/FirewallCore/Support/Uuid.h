#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// A 128-bit UUID. Written as 36 upper-case characters (8-4-4-4-12), read in either case.
class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    constexpr Uuid() = default;
    explicit constexpr Uuid(const Bytes& bytes) : bytes_(bytes) {}

    /// A fresh random (version 4) UUID from the system's secure random source.
    static Uuid random();
    /// A UUID made from 16 given bytes with the version and variant bits left as given.
    static constexpr Uuid fromBytes(const Bytes& bytes) { return Uuid(bytes); }
    static std::optional<Uuid> parse(std::string_view text);

    const Bytes& bytes() const { return bytes_; }
    std::string string() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    Bytes bytes_{};
};

namespace json {
Json encodeUuid(const Uuid& uuid);
Uuid readUuid(const Json& value);  // dataCorrupted for text that is not a UUID
}  // namespace json

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::Uuid> {
    std::size_t operator()(const harrowmet::Uuid& u) const noexcept;
};
