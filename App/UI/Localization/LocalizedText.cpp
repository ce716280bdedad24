/*
 * Builds and compares texts that are either keys or written patterns, and handles two placeholder
 * notations. placeholderKinds reads the "%lld" and "%@" in a key, while substitutePlaceholders
 * fills the numbered "%1" to "%9" of a pattern.
 */
#include "UI/Localization/LocalizedText.h"

namespace harrowmet {

LocalizedText LocalizedText::verbatim(std::string text) {
    LocalizedText result(std::move(text));
    result.verbatim_ = true;
    return result;
}

// Shares the verbatim flag with verbatim(); the arguments are what set the two apart.
LocalizedText LocalizedText::composed(std::string pattern, std::vector<Argument> arguments) {
    LocalizedText result(std::move(pattern), std::move(arguments));
    result.verbatim_ = true;
    return result;
}

bool operator==(const LocalizedText& a, const LocalizedText& b) {
    if (a.key_ != b.key_ || a.verbatim_ != b.verbatim_ || a.arguments_.size() != b.arguments_.size()) return false;
    for (std::size_t i = 0; i < a.arguments_.size(); ++i) {
        const auto& x = a.arguments_[i];
        const auto& y = b.arguments_[i];
        // Different alternatives are unequal, so the text "5" differs from the integer 5. The
        // check also guarantees that std::get below cannot throw.
        if (x.index() != y.index()) return false;
        // Nested texts are compared by content, since the variant's own comparison would compare
        // pointers and two separately built but equal texts would differ. A null pointer equals
        // only another null.
        if (const auto* nx = std::get_if<std::shared_ptr<const LocalizedText>>(&x)) {
            const auto& ny = std::get<std::shared_ptr<const LocalizedText>>(y);
            if (!*nx || !ny) {
                if (*nx != ny) return false;
            } else if (!(**nx == *ny)) {
                return false;
            }
        } else if (x != y) {
            return false;
        }
    }
    return true;
}

LocalizedText::Argument nested(LocalizedText text) {
    return std::make_shared<const LocalizedText>(std::move(text));
}

std::string placeholderKinds(std::string_view key) {
    std::string kinds;
    std::size_t at = 0;
    while ((at = key.find('%', at)) != std::string_view::npos) {
        const std::string_view rest = key.substr(at);
        if (rest.starts_with("%lld")) {
            kinds += 'd';
            at += 4;
        } else if (rest.starts_with("%@")) {
            kinds += 's';
            at += 2;
        } else {
            // Steps over a lone percent sign: "100% %@" gives "s".
            ++at;
        }
    }
    return kinds;
}

std::string substitutePlaceholders(std::string_view pattern, const std::vector<std::string>& values) {
    std::string out;
    out.reserve(pattern.size());
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '%' && i + 1 < pattern.size()) {
            const char next = pattern[i + 1];
            if (next == '%') {
                out += '%';
                ++i;
                continue;
            }
            // Reads a single digit, so "%12" is the first value followed by "2". With two values,
            // "%3" falls through and is copied character by character, as is a percent sign at the
            // end.
            if (next >= '1' && next <= '9') {
                const auto index = static_cast<std::size_t>(next - '1');
                if (index < values.size()) {
                    out += values[index];
                    ++i;
                    continue;
                }
            }
        }
        out += c;
    }
    return out;
}

}  // namespace harrowmet
