/*
 * Reads a command line against a table of declared options and builds the usage text from the same
 * table. parse goes from left to right and stops at the first help request or error, which it
 * prints before returning an outcome without options. Otherwise it collects the values of each
 * option under the option's name, and Parsed answers from that map. Arguments quoted in an error
 * about an unknown or unexpected argument first pass through shown, which escapes bytes that do
 * not belong on a terminal.
 */
#include "Platform/CommandLine/ProgramArguments.h"

#include <algorithm>

namespace harrowmet {

namespace {

/// The length of the valid UTF-8 sequence at `at`, or 0.
std::size_t sequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    // The range allowed for the second byte. Four lead bytes narrow it; later bytes take the full
    // 0x80 to 0xbf.
    unsigned char low = 0x80, high = 0xbf;
    // Leads 0xc0 and 0xc1 are left out because they could only encode ASCII in two bytes.
    if (lead >= 0xc2 && lead <= 0xdf) length = 2;
    else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // Below 0xa0 the character would fit in two bytes, an overlong form.
        if (lead == 0xe0) low = 0xa0;
        // Above 0x9f lie the surrogates U+D800 to U+DFFF, which UTF-8 does not allow.
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        // Below 0x90 the character would fit in three bytes.
        if (lead == 0xf0) low = 0x90;
        // Above 0x8f the value would pass U+10FFFF, the last code point.
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    // Must come before the reads below: a sequence cut off by the end of the text is invalid.
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if ((byte(at + i) & 0xc0) != 0x80) return 0;
    return length;
}

/// An argument as it can be shown on a terminal: valid UTF-8 as it is, control characters and bytes
/// that are not UTF-8 as \xNN.
std::string shown(std::string_view argument) {
    std::string text;
    for (std::size_t i = 0; i < argument.size();) {
        const auto c = static_cast<unsigned char>(argument[i]);
        if (c >= 0x20 && c < 0x7f) {
            text += argument[i++];
        } else if (const std::size_t length = c >= 0x80 ? sequenceLength(argument, i) : 0) {
            text.append(argument.substr(i, length));
            i += length;
        } else {
            // Takes one byte at a time, so reading resumes right after a bad byte: 0x1b becomes
            // \x1b, and a stray 0xff does not swallow the text behind it.
            static constexpr char digits[] = "0123456789abcdef";
            text += "\\x";
            text += digits[c >> 4];
            text += digits[c & 15];
            ++i;
        }
    }
    return text;
}

}  // namespace

bool ProgramArguments::Parsed::has(std::string_view name) const { return given.find(name) != given.end(); }

std::optional<std::string> ProgramArguments::Parsed::value(std::string_view name) const {
    const auto found = given.find(name);
    // A flag is stored with an empty list, so it has no value even when it was given.
    if (found == given.end() || found->second.empty()) return std::nullopt;
    return found->second.front();
}

std::vector<std::string> ProgramArguments::Parsed::values(std::string_view name) const {
    const auto found = given.find(name);
    return found == given.end() ? std::vector<std::string>{} : found->second;
}

ProgramArguments::ProgramArguments(std::string program, std::string synopsis, std::vector<ProgramOption> options,
                                   std::string description)
    : program_(std::move(program)),
      synopsis_(std::move(synopsis)),
      options_(std::move(options)),
      description_(std::move(description)) {}

const ProgramOption* ProgramArguments::find(std::string_view name) const {
    const auto found = std::find_if(options_.begin(), options_.end(), [&](const ProgramOption& o) { return o.name == name; });
    // Points into options_, so it is valid only as long as this object. If a name is declared
    // twice, the first declaration wins.
    return found == options_.end() ? nullptr : &*found;
}

std::string ProgramArguments::usage() const {
    std::string text = "usage: " + program_ + (synopsis_.empty() ? "" : " " + synopsis_) + "\n";
    if (!description_.empty()) text += description_ + "\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const ProgramOption& option : options_)
        rows.emplace_back(option.name + (option.kind == ProgramOption::Kind::flag ? "" : " " + option.valueName), option.help);
    rows.emplace_back("--help", "print this text and exit");
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.first.size());
    for (const auto& [left, help] : rows) {
        // Pads the left column to the widest entry plus two. With "--help" alone the width is 6
        // and help texts start at column 10, which is the width + 4 used for later lines.
        text += "  " + left + std::string(width - left.size() + 2, ' ');
        // Later lines of a help text line up under its first.
        for (const char c : help) {
            text += c;
            if (c == '\n') text += std::string(width + 4, ' ');
        }
        text += "\n";
    }
    return text;
}

int ProgramArguments::usageError(const std::string& message, std::FILE* err) const {
    std::fprintf(err, "%s: %s (see %s --help)\n", program_.c_str(), message.c_str(), program_.c_str());
    return ProgramExit::usage;
}

ProgramArguments::Outcome ProgramArguments::parse(int argc, const char* const* argv, std::FILE* out,
                                                  std::FILE* err) const {
    Parsed parsed;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(usage().c_str(), out);
            // Help also comes back without options but with a success status, so callers must test
            // parsed, not the status, to know whether to go on.
            return {std::nullopt, ProgramExit::success};
        }
        // "--name=value" is read as "--name value".
        std::string_view name = argument;
        std::optional<std::string_view> inlineValue;
        // Only names with two dashes are split: "-x=5" is looked up whole. The split is at the
        // first '=', so "--a=b=c" gives the value "b=c".
        if (argument.rfind("--", 0) == 0) {
            if (const auto equals = argument.find('='); equals != std::string_view::npos) {
                name = argument.substr(0, equals);
                inlineValue = argument.substr(equals + 1);
            }
        }
        const ProgramOption* option = find(name);
        if (!option) {
            const bool looksLikeOption = !argument.empty() && argument.front() == '-';
            return {std::nullopt,
                    usageError((looksLikeOption ? "unknown option " : "unexpected argument ") + shown(argument), err)};
        }
        if (option->kind == ProgramOption::Kind::flag) {
            if (inlineValue) return {std::nullopt, usageError(option->name + " takes no value", err)};
            if (parsed.has(option->name)) return {std::nullopt, usageError(option->name + " given twice", err)};
            // Creates the entry with no values, which is what has() looks for.
            parsed.given[option->name];
            continue;
        }
        std::string_view value;
        if (inlineValue) {
            // A following argument that starts with "--" is taken for the next option, not a
            // value, so a forgotten value is noticed. Such a value can still be given as
            // "--name=--value", and one with a single dash, such as "-5", is accepted.
            value = *inlineValue;
        } else if (i + 1 < argc && std::string_view(argv[i + 1]).rfind("--", 0) != 0) {
            value = argv[++i];
        } else {
            return {std::nullopt, usageError(option->name + " needs a value (" + option->valueName + ")", err)};
        }
        if (value.empty())
            return {std::nullopt, usageError(option->name + " needs a value (" + option->valueName + ")", err)};
        if (option->kind == ProgramOption::Kind::value && parsed.has(option->name))
            return {std::nullopt, usageError(option->name + " given twice", err)};
        parsed.given[option->name].emplace_back(value);
    }
    return {std::move(parsed), ProgramExit::success};
}

}  // namespace harrowmet
