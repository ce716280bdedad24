/*
 * Turns raw text, secrets, identifiers, file paths and exceptions into short strings for a log
 * line. Text to be cut is first made valid UTF-8, then split at grapheme boundaries by Characters:
 * a plain count for ASCII, ICU otherwise, a scalar walk when ICU fails. For exceptions,
 * errorDetails() works out a domain and code for the error and its cause, and sends the message
 * through replacingNewlines() and bounded(). The one state kept between calls is an ICU iterator
 * per thread.
 */
#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "HarrowmetSupport/Logging/Log.h"
#include "HarrowmetSupport/Logging/Utf8Scan.h"

namespace harrowmet {

namespace {

bool isPlainAscii(std::string_view text) {
    for (const char c : text) {
        // CR LF is a single cluster, which the one-byte-per-character shortcut would split, so CR
        // sends the text to ICU.
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\r') return false;
    }
    return true;
}

/// One character iterator per thread: making one costs far more than the walk itself.
icu::BreakIterator* characterIterator() {
    thread_local const std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    return iterator.get();
}

constexpr std::size_t everyCharacter = static_cast<std::size_t>(-1);

/// Byte offsets of the grapheme boundaries of valid UTF-8 text, 0 included; text.size() included
/// unless the walk stopped after `enough` characters (a long text cut to a few hundred need not be
/// walked to its end).
std::vector<std::size_t> graphemeBoundaries(std::string_view text, std::size_t enough = everyCharacter) {
    std::vector<std::size_t> boundaries;
    if (isPlainAscii(text)) {
        // Without CR every ASCII character is a cluster of its own.
        const std::size_t count = std::min(text.size(), enough);
        boundaries.reserve(count + 1);
        // n characters need n + 1 offsets: "abcd" with enough = 3 gives 0, 1, 2, 3, and the last
        // offset, short of the size 4, shows that the text goes on.
        for (std::size_t i = 0; i <= count; ++i) boundaries.push_back(i);
        return boundaries;
    }
    icu::BreakIterator* iterator = characterIterator();
    UErrorCode status = U_ZERO_ERROR;
    UText utext = UTEXT_INITIALIZER;
    utext_openUTF8(&utext, text.data(), static_cast<int64_t>(text.size()), &status);
    // The iterator still refers to the text of the previous call, so it must get the new one
    // before first().
    if (iterator && U_SUCCESS(status)) iterator->setText(&utext, status);
    if (!iterator || U_FAILURE(status)) {
        // ICU unusable: fall back to scalars, which still never cuts inside one.
        utext_close(&utext);
        boundaries.clear();
        std::size_t at = 0;
        for (; at < text.size() && boundaries.size() <= enough; at += logging_detail::utf8StepAt(text, at).length) {
            boundaries.push_back(at);
        }
        if (boundaries.size() <= enough) boundaries.push_back(text.size());
        return boundaries;
    }
    for (int32_t at = iterator->first(); at != icu::BreakIterator::DONE; at = iterator->next()) {
        boundaries.push_back(static_cast<std::size_t>(at));
        if (boundaries.size() > enough) break;
    }
    utext_close(&utext);
    // Characters::count() subtracts one from the size and would wrap on an empty list, so offset 0
    // has to be there.
    if (boundaries.empty() || boundaries.front() != 0) boundaries.insert(boundaries.begin(), 0);
    if (boundaries.size() <= enough && boundaries.back() != text.size()) boundaries.push_back(text.size());
    return boundaries;
}

// Owns the cleaned text together with the offsets that cut it. text must stay declared before
// boundaries, which the constructor computes from it.
struct Characters {
    std::string text;                   // valid UTF-8
    std::vector<std::size_t> boundaries;

    /// With `enough`, only that many characters are walked: count() is then at most `enough`, and
    /// complete() tells whether the text has more.
    explicit Characters(std::string_view raw, std::size_t enough = everyCharacter)
        : text(logging_detail::validUtf8(raw)), boundaries(graphemeBoundaries(text, enough)) {}
    std::size_t count() const { return boundaries.size() - 1; }
    bool complete() const { return boundaries.back() == text.size(); }
    std::string_view prefix(std::size_t n) const { return std::string_view(text).substr(0, boundaries[std::min(n, count())]); }
    // Counts back from the last walked boundary, so it gives the last n characters only after a
    // complete walk.
    std::string_view suffix(std::size_t n) const {
        return std::string_view(text).substr(boundaries[count() - std::min(n, count())]);
    }
};

struct ErrorIdentity {
    std::string domain;
    std::int64_t code = 0;
};

// LoggableError is asked first, so a type that is also a std::system_error reports its own domain.
// An exception that is neither goes by its type name and code 0.
ErrorIdentity identityOf(const std::exception& error) {
    if (const auto* own = dynamic_cast<const LoggableError*>(&error)) return {own->errorDomain(), own->errorCode()};
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        return {system->code().category().name(), system->code().value()};
    }
    return {dynamicTypeName(error), 0};
}

// An exception_ptr gives no direct access to its object, so it is rethrown and caught here. Null
// means no cause.
std::optional<ErrorIdentity> identityOf(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return identityOf(e);
    } catch (...) {
        return ErrorIdentity{"unknown", 0};
    }
}

std::optional<ErrorIdentity> underlyingOf(const std::exception& error) {
    if (const auto* own = dynamic_cast<const LoggableError*>(&error)) {
        if (auto found = identityOf(own->underlyingError())) return found;
    }
    // std::throw_with_nested() throws a type derived from both the error and
    // std::nested_exception, which this cross-cast finds. A LoggableError that names no cause gets
    // here too.
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error)) return identityOf(nested->nested_ptr());
    return std::nullopt;
}

}  // namespace

namespace Redacted {

// FNV-1a over 32 bits: each byte is xored in before the multiplication, which wraps modulo 2^32.
// Equal bytes give equal text in every run, which std::hash does not promise.
std::string stableHash(std::string_view text) {
    std::uint32_t hash = 0x811c9dc5u;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%x", static_cast<unsigned>(hash));
    return buffer;
}

std::string replacingNewlines(std::string_view raw) {
    // The step for a stray byte carries that byte as its scalar, so a lone 0x85 would pass for
    // U+0085 below; cleaning first turns it into U+FFFD.
    const std::string text = logging_detail::validUtf8(raw);
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const logging_detail::Utf8Step step = logging_detail::utf8StepAt(text, at);
        switch (step.scalar) {
            case U'\r':
                out.push_back(' ');
                // CR LF is one character.
                if (at + 1 < text.size() && text[at + 1] == '\n') ++at;
                break;
            case U'\n':
            case U'\v':
            case U'\f':
            case U'\u0085':
            case U'\u2028':
            case U'\u2029':
                out.push_back(' ');
                break;
            default:
                out.append(text, at, step.length);
        }
        at += step.length;
    }
    return out;
}

std::string bounded(std::string_view raw, std::size_t limit) {
    const Characters characters(raw, limit);
    if (characters.complete()) return characters.text;
    std::string out(characters.prefix(limit));
    out += "\u2026";
    return out;
}

std::string secret(std::string_view secret, std::size_t visiblePrefix) {
    if (secret.empty()) return "<empty>";
    // No walk limit here, because the full count is printed: "abcdefghij" with visiblePrefix 2
    // gives "ab…(10)".
    const Characters characters(secret);
    std::string out(characters.prefix(visiblePrefix));
    out += "\u2026(";
    out += std::to_string(characters.count());
    out += ")";
    return out;
}

std::string abbreviatedIdentifier(std::string_view identifier, std::size_t keeping) {
    if (identifier.empty()) return {};
    const Characters characters(identifier);
    // At least one character must stay hidden: with keeping = 4, 8 characters give "***" and
    // "abcdefghi" gives "abcd***fghi". The first test keeps 2 * keeping from overflowing.
    if (keeping > characters.count() / 2 || 2 * keeping >= characters.count()) return "***";
    std::string out(characters.prefix(keeping));
    out += "***";
    out += characters.suffix(keeping);
    return out;
}

// Keeps the last name readable and hashes the directories, so lines about one directory can still
// be matched: "/var/lib/app.db" becomes "…/app.db#" and the hash of "var/lib". Empty pieces are
// dropped, so doubled or trailing slashes change nothing.
std::string path(std::string_view path) {
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    while (at <= path.size()) {
        const std::size_t slash = path.find('/', at);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > at) pieces.push_back(path.substr(at, end - at));
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    if (pieces.empty()) return "/";
    std::string parent;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        if (i > 0) parent += '/';
        parent += pieces[i];
    }
    std::string out = "\u2026/";
    out += logging_detail::validUtf8(pieces.back());
    out += '#';
    out += stableHash(parent);
    return out;
}

std::string describe(const std::exception& error) { return bounded(replacingNewlines(error.what()), 200); }

std::string errorDetails(const std::exception& error) {
    const ErrorIdentity identity = identityOf(error);
    std::string out = "domain=" + identity.domain;
    out += " code=" + std::to_string(identity.code);
    out += " description=" + bounded(replacingNewlines(error.what()), 400);
    if (const auto* own = dynamic_cast<const LoggableError*>(&error)) {
        if (const std::optional<std::string> reason = own->failureReason()) {
            out += " reason=" + bounded(replacingNewlines(*reason), 200);
        }
    }
    // The cause is followed one level down and adds its domain and code, not its message.
    if (const std::optional<ErrorIdentity> underlying = underlyingOf(error)) {
        out += " underlying=" + underlying->domain + "/" + std::to_string(underlying->code);
    }
    return out;
}

}  // namespace Redacted

}  // namespace harrowmet
