#include "FirewallCore/Support/Uuid.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include <openssl/rand.h>

namespace harrowmet {

Uuid Uuid::random() {
    Bytes b{};
    // Rule identities must not be guessable or repeat; without the secure source there is no
    // acceptable fallback.
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
        throw std::runtime_error("secure random source unavailable");
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return Uuid(b);
}

namespace {
/// Each byte's value as a hexadecimal digit, else 0xFF: snapshots carry thousands of identifiers.
constexpr std::array<std::uint8_t, 256> hexDigits = [] {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = 0xFF;
    for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'A' + 10);
    return table;
}();
/// Where each byte's two digits start in the 36-character text.
constexpr std::array<std::uint8_t, 16> digitOffsets = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return std::nullopt;
    Bytes b{};
    // A byte that is no digit sets high bits, looked at once at the end.
    unsigned invalid = 0;
    for (std::size_t byte = 0; byte < 16; ++byte) {
        const std::uint8_t hi = hexDigits[static_cast<unsigned char>(text[digitOffsets[byte]])];
        const std::uint8_t lo = hexDigits[static_cast<unsigned char>(text[digitOffsets[byte] + 1u])];
        invalid |= hi | lo;
        b[byte] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    if (invalid & 0xF0u) return std::nullopt;
    return Uuid(b);
}

std::string Uuid::string() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    // Filled in place: every rule carries an identifier, and snapshots write thousands of them.
    std::string out(36, '-');
    std::size_t at = 0;
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // keeps the hyphen
        out[at++] = digits[bytes_[i] >> 4];
        out[at++] = digits[bytes_[i] & 0x0F];
    }
    return out;
}

namespace json {

Json encodeUuid(const Uuid& uuid) { return uuid.string(); }

Uuid readUuid(const Json& value) {
    auto uuid = Uuid::parse(readStringView(value));
    if (!uuid) throw DecodeError::dataCorrupted("Attempted to decode UUID from invalid UUID string.");
    return *uuid;
}

}  // namespace json
}  // namespace harrowmet

std::size_t std::hash<harrowmet::Uuid>::operator()(const harrowmet::Uuid& u) const noexcept {
    std::uint64_t hi = 0, lo = 0;
    std::memcpy(&hi, u.bytes().data(), 8);
    std::memcpy(&lo, u.bytes().data() + 8, 8);
    // The bytes are random already for fresh values; mix anyway so made-up values spread well.
    return static_cast<std::size_t>(hi ^ (lo * 0x9e3779b97f4a7c15ULL + (hi << 6) + (hi >> 2)));
}
