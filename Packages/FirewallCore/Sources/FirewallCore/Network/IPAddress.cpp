/*
 * Reads IPv4 and IPv6 text into integers, prints them back and maps both to JSON. The IPv6 reader
 * cuts the text at "::", collects 16-bit groups from each side, borrowing the IPv4 reader for a
 * dotted tail, and packs eight groups into two 64-bit words; the printer unpacks them again. Text
 * that breaks a rule gives nullopt and no partial value. The either-family functions at the end
 * only choose between the two.
 */
#include "FirewallCore/Network/IPAddress.h"

#include <vector>

#include "FirewallCore/Network/NetworkText.h"

namespace harrowmet {

namespace {

// Splits at every `separator`, keeping empty pieces.
std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator) {
    // Returns at least one piece, even for empty text, and the pieces are views into `text`. Empty
    // pieces must survive so that the callers can refuse them: "1..2" gives "1", "" and "2".
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Gives -1 for a character that is no hexadecimal digit; readGroup relies on this to refuse the
// piece.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A group of 1 to 4 characters read as an unsigned 16-bit hexadecimal number. Like an unsigned
// integer reader, a leading "+" is taken, and a leading "-" only before a value of zero.
std::optional<std::uint16_t> readGroup(std::string_view piece) {
    // The limit of four counts a sign as well, so "+fff" is read and "+ffff" is not. Four
    // hexadecimal digits fill 16 bits at most, so the value below cannot overflow.
    if (piece.empty() || piece.size() > 4) return std::nullopt;
    bool negative = false;
    if (piece.front() == '+' || piece.front() == '-') {
        negative = piece.front() == '-';
        piece.remove_prefix(1);
        if (piece.empty()) return std::nullopt;
    }
    unsigned value = 0;
    for (char c : piece) {
        const int v = hexValue(c);
        if (v < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(v);
    }
    if (negative && value != 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Appends the groups of one side of "::"; `ipv4Allowed` says whether the last piece may be a
// dotted IPv4 address.
bool readGroups(std::string_view part, bool ipv4Allowed, std::vector<std::uint16_t>& out) {
    // An empty side is normal next to "::", as in "::1" or "fe80::", and adds no groups.
    if (part.empty()) return true;
    const auto pieces = splitKeepingEmpty(part, ':');
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string_view piece = pieces[i];
        if (piece.find('.') != std::string_view::npos) {
            // A dotted piece has to end the whole address, so the side before "::" is read with
            // `ipv4Allowed` false.
            if (!ipv4Allowed || i + 1 != pieces.size()) return false;
            const auto v4 = IPv4Address::parse(piece);
            if (!v4) return false;
            out.push_back(static_cast<std::uint16_t>(v4->rawValue >> 16));
            out.push_back(static_cast<std::uint16_t>(v4->rawValue & 0xffffu));
            continue;
        }
        // A stray single colon leaves an empty piece, which readGroup refuses; this is how "1:"
        // and ":::" fail.
        const auto group = readGroup(piece);
        if (!group) return false;
        out.push_back(*group);
    }
    return true;
}

void appendHexGroup(std::string& out, std::uint16_t group) {
    static constexpr char digits[] = "0123456789abcdef";
    bool started = false;
    // Goes from the top nibble down and skips leading zeros. The last nibble is written
    // regardless, so 0x00a0 gives "a0" and 0 gives "0".
    for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned nibble = (group >> shift) & 0xfu;
        if (nibble != 0 || started || shift == 0) {
            out.push_back(digits[nibble]);
            started = true;
        }
    }
}

}  // namespace

// ---- IPv4 ----------------------------------------------------------------------------------------

std::optional<IPv4Address> IPv4Address::parse(std::string_view text) {
    const auto pieces = splitKeepingEmpty(text, '.');
    // A missing part fails here; a trailing dot, as in "1.2.3.", makes a fourth but empty piece,
    // which the loop refuses.
    if (pieces.size() != 4) return std::nullopt;
    std::uint32_t raw = 0;
    for (std::string_view piece : pieces) {
        // Three digits keep the value at 999 or below, so the range check after the loop sees the
        // true number.
        if (piece.empty() || piece.size() > 3) return std::nullopt;
        // "0" alone passes but "01" does not, since other readers may take a leading zero as
        // octal.
        if (piece.size() > 1 && piece.front() == '0') return std::nullopt;
        unsigned value = 0;
        for (char c : piece) {
            if (!isASCIIDigit(c)) return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) return std::nullopt;
        raw = (raw << 8) | value;
    }
    return IPv4Address{raw};
}

std::string IPv4Address::description() const {
    std::string out;
    // Fifteen characters hold the longest form, four three-digit octets and three dots.
    out.reserve(15);
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (shift != 24) out.push_back('.');
        out += std::to_string((rawValue >> shift) & 0xffu);
    }
    return out;
}

// ---- IPv6 ----------------------------------------------------------------------------------------

std::array<std::uint16_t, 8> IPv6Address::groups() const {
    std::array<std::uint16_t, 8> g{};
    for (int i = 0; i < 4; ++i) {
        // The shifts are 48, 32, 16 and 0; the cast to 16 bits cuts off the groups above the
        // wanted one.
        g[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(high >> (48 - 16 * i));
        g[static_cast<std::size_t>(i + 4)] = static_cast<std::uint16_t>(low >> (48 - 16 * i));
    }
    return g;
}

IPv6Address IPv6Address::fromGroups(const std::array<std::uint16_t, 8>& g) {
    IPv6Address a;
    for (std::size_t i = 0; i < 4; ++i) {
        // The group shifted in first ends in the top 16 bits after four rounds, the reverse of
        // groups().
        a.high = (a.high << 16) | g[i];
        a.low = (a.low << 16) | g[i + 4];
    }
    return a;
}

std::optional<IPv6Address> IPv6Address::parse(std::string_view text) {
    // The zone is cut before anything else is looked at, so "fe80::1%en0" and "fe80::1" give equal
    // values and the zone text itself is not checked.
    if (const auto zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
    if (text.empty()) return std::nullopt;

    std::vector<std::uint16_t> head;
    std::vector<std::uint16_t> tail;
    head.reserve(8);
    const auto gap = text.find("::");
    if (gap == std::string_view::npos) {
        if (!readGroups(text, true, head)) return std::nullopt;
        // The count is of groups, not pieces: six hexadecimal groups and a dotted tail also make
        // eight.
        if (head.size() != 8) return std::nullopt;
    } else {
        const std::string_view headText = text.substr(0, gap);
        const std::string_view tailText = text.substr(gap + 2);
        // With two gaps it would be unclear how many zero groups each stands for.
        if (tailText.find("::") != std::string_view::npos) return std::nullopt;
        if (!readGroups(headText, false, head) || !readGroups(tailText, true, tail)) return std::nullopt;
        // "::" has to replace at least one group, so eight written groups beside it are refused.
        // The limit also keeps the copies below inside the array.
        if (head.size() + tail.size() > 7) return std::nullopt;
    }

    std::array<std::uint16_t, 8> groups{};
    for (std::size_t i = 0; i < head.size(); ++i) groups[i] = head[i];
    // The tail is aligned to the end and the zeros between head and tail are the gap: for "1::2:3"
    // the tail goes to indexes 6 and 7.
    for (std::size_t i = 0; i < tail.size(); ++i) groups[8 - tail.size() + i] = tail[i];
    return fromGroups(groups);
}

std::string IPv6Address::description() const {
    const auto g = groups();
    // The longest run of zero groups; of equal runs the first.
    std::size_t bestStart = 0, bestLength = 0;
    // Each pass handles one nonzero group or one whole zero run. For 1:0:0:2:0:0:0:3 the runs
    // start at 1 (length 2) and 4 (length 3), so the text becomes "1:0:0:2::3".
    for (std::size_t i = 0; i < 8;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && g[j] == 0) ++j;
        // The comparison must stay strict, or a later run of equal length would replace the first.
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    std::string out;
    out.reserve(39);
    // A lone zero group is written as "0" and not shortened.
    if (bestLength < 2) {
        for (std::size_t i = 0; i < 8; ++i) {
            if (i) out.push_back(':');
            appendHexGroup(out, g[i]);
        }
        return out;
    }
    for (std::size_t i = 0; i < bestStart; ++i) {
        if (i) out.push_back(':');
        appendHexGroup(out, g[i]);
    }
    // Neither loop writes a colon next to the gap, so a run at the start gives "::1" and eight
    // zero groups give just "::".
    out += "::";
    for (std::size_t i = bestStart + bestLength; i < 8; ++i) {
        if (i != bestStart + bestLength) out.push_back(':');
        appendHexGroup(out, g[i]);
    }
    return out;
}

// ---- either family -------------------------------------------------------------------------------

std::optional<IPAddress> IPAddress::parse(std::string_view text) {
    // The IPv4 reader takes a space for a bad character, so trimming has to come first.
    text = trimmingWhitespace(text);
    if (auto v4 = IPv4Address::parse(text)) return IPAddress(*v4);
    if (auto v6 = IPv6Address::parse(text)) return IPAddress(*v6);
    return std::nullopt;
}

std::string IPAddress::description() const { return isIPv4() ? v4().description() : v6().description(); }

// ---- JSON ----------------------------------------------------------------------------------------

Json JsonCodec<IPv4Address>::encode(const IPv4Address& v, JsonChannel) {
    // The address is stored as one number, not as dotted text.
    Json out = Json::object();
    out["rawValue"] = v.rawValue;
    return out;
}

IPv4Address JsonCodec<IPv4Address>::decode(const Json& j, JsonChannel) {
    json::expectObject(j);
    return IPv4Address{json::integerField<std::uint32_t>(j, "rawValue")};
}

Json JsonCodec<IPv6Address>::encode(const IPv6Address& v, JsonChannel) {
    Json out = Json::object();
    out["high"] = v.high;
    out["low"] = v.low;
    return out;
}

IPv6Address JsonCodec<IPv6Address>::decode(const Json& j, JsonChannel) {
    json::expectObject(j);
    const auto high = json::integerField<std::uint64_t>(j, "high");
    const auto low = json::integerField<std::uint64_t>(j, "low");
    return IPv6Address{high, low};
}

Json JsonCodec<IPAddress>::encode(const IPAddress& v, JsonChannel channel) {
    if (v.isIPv4()) return json::taggedUnlabelled("v4", JsonCodec<IPv4Address>::encode(v.v4(), channel));
    return json::taggedUnlabelled("v6", JsonCodec<IPv6Address>::encode(v.v6(), channel));
}

IPAddress JsonCodec<IPAddress>::decode(const Json& j, JsonChannel channel) {
    const auto c = json::readTagged(j, {"v4", "v6"});
    // The stated return type lets both branches, which read different address types, end as an
    // IPAddress.
    return json::withPath(c.name, [&]() -> IPAddress {
        if (c.name == "v4") return json::codedField<IPv4Address>(*c.payload, "_0", channel);
        return json::codedField<IPv6Address>(*c.payload, "_0", channel);
    });
}

}  // namespace harrowmet
