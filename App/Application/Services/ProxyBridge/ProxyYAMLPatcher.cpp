#include "Application/Services/ProxyBridge/ProxyYAMLPatcher.h"

#include <yaml-cpp/yaml.h>

#include <set>

#include "FirewallCore/Support/Text.h"

namespace harrowmet::ProxyYAMLPatcher {

namespace {

constexpr std::string_view rulesHeader = "rules:";
constexpr std::string_view providersHeader = "rule-providers:";
constexpr std::string_view topRuleBody = "- RULE-SET,harrowmet-block,REJECT";

/// One line of the text: its content and the line end that follows it ("\n", "\r\n", a lone "\r", or
/// nothing for the last line).
struct Line {
    std::string content;
    std::string ending;
};

// Split at every line end YAML knows (LF, CR LF, a lone CR), each kept as it was written.
std::vector<Line> split(std::string_view text) {
    std::vector<Line> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        const std::size_t endLength = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
        lines.push_back({std::string(text.substr(start, i - start)), std::string(text.substr(i, endLength))});
        i += endLength - 1;
        start = i + 1;
    }
    lines.push_back({std::string(text.substr(start)), {}});
    return lines;
}

std::string join(const std::vector<Line>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += lines[i].content;
        // A line's own end is written only between lines, so whatever ends the text stays as it was.
        if (i + 1 < lines.size()) out += lines[i].ending.empty() ? "\n" : lines[i].ending;
    }
    return out;
}

/// The file's first line end; a line feed for a text of one line.
std::string fileEnding(const std::vector<Line>& lines) {
    for (const Line& line : lines)
        if (!line.ending.empty()) return line.ending;
    return "\n";
}

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
// What the patcher appends to each line it adds: two spaces and the marker.
const std::string markerSuffix = "  " + std::string(marker);

// The patcher's lines end with the marker; a user's line that only mentions it elsewhere is not one.
bool isMarked(std::string_view content) { return content.ends_with(marker); }

std::string marked(std::string_view content) { return std::string(content) + std::string(markerSuffix); }

enum class HeaderMatch { none, block, inlineValue };

/// A top-level key line: the key at column 0 (bare or quoted) followed by ":" (spaces before it
/// allowed, as YAML allows them). The first line may begin with a byte-order mark.
HeaderMatch matchHeader(std::string_view line, std::string_view header, bool firstLine) {
    if (firstLine && line.starts_with(byteOrderMark)) line.remove_prefix(byteOrderMark.size());
    const std::string_view key = header.substr(0, header.size() - 1);
    const auto skipBlanks = [](std::string_view& s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    };
    // An explicit key ("? rules") or a quoted one names the same section in a form the patcher does not
    // write beside.
    if (line.starts_with("?") && (line.size() == 1 || line[1] == ' ' || line[1] == '\t')) {
        std::string_view explicitKey = line.substr(1);
        skipBlanks(explicitKey);
        const std::string spellings[] = {std::string(key), "\"" + std::string(key) + "\"", "'" + std::string(key) + "'"};
        for (const std::string& spelling : spellings)
            if (explicitKey.starts_with(spelling)) {
                std::string_view after = explicitKey.substr(spelling.size());
                skipBlanks(after);
                if (after.empty() || after.front() == '#') return HeaderMatch::inlineValue;
            }
        return HeaderMatch::none;
    }
    for (const char quote : {'"', '\''}) {
        const std::string quoted = std::string(1, quote) + std::string(key) + std::string(1, quote);
        if (!line.starts_with(quoted)) continue;
        std::string_view after = line.substr(quoted.size());
        skipBlanks(after);
        if (after.starts_with(":")) return HeaderMatch::inlineValue;
    }
    if (!line.starts_with(key)) return HeaderMatch::none;
    std::string_view rest = line.substr(key.size());
    skipBlanks(rest);
    if (!rest.starts_with(":")) return HeaderMatch::none;
    rest.remove_prefix(1);
    // "rules:x" is another key; "rules:" must end the key.
    if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') return HeaderMatch::none;
    skipBlanks(rest);
    if (rest.empty() || rest.front() == '#') return HeaderMatch::block;
    return HeaderMatch::inlineValue;
}

struct Found {
    std::optional<std::size_t> index;
    bool unsupported = false;
};

Found findHeader(const std::vector<Line>& lines, std::string_view header) {
    Found found;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const HeaderMatch m = matchHeader(lines[i].content, header, i == 0);
        if (m == HeaderMatch::inlineValue) found.unsupported = true;
        if (m != HeaderMatch::block) continue;
        // The key twice: the core would read one of them, the patcher cannot tell which.
        if (found.index) found.unsupported = true;
        else found.index = i;
    }
    return found;
}

/// The section's first entry: the next line that is neither blank nor a comment, unless it is the
/// next top-level key.
std::optional<std::size_t> firstEntry(const std::vector<Line>& lines, std::size_t header) {
    for (std::size_t i = header + 1; i < lines.size(); ++i) {
        const std::string& c = lines[i].content;
        const std::size_t first = c.find_first_not_of(" \t");
        if (first == std::string::npos || c[first] == '#') continue;
        if (first == 0 && !c.starts_with("-")) return std::nullopt;
        return i;
    }
    return std::nullopt;
}

bool isSequenceEntry(std::string_view content) {
    const std::size_t first = content.find_first_not_of(' ');
    if (first == std::string_view::npos || content[first] != '-') return false;
    return first + 1 == content.size() || content[first + 1] == ' ' || content[first + 1] == '\t';
}

// A mapping entry "key:" or "key: value" (the key plain or quoted).
bool isMappingEntry(std::string_view content) {
    const std::size_t first = content.find_first_not_of(' ');
    if (first == std::string_view::npos || content[first] == '-' || content[first] == '?') return false;
    const std::size_t colon = content.find(':', first);
    return colon != std::string_view::npos && (colon + 1 == content.size() || content[colon + 1] == ' ');
}

/// The indentation of the section's first entry, when it belongs to the section.
std::optional<std::string> childIndent(const std::vector<Line>& lines, std::size_t header) {
    const std::optional<std::size_t> entry = firstEntry(lines, header);
    if (!entry) return std::nullopt;
    const std::string& c = lines[*entry].content;
    return c.substr(0, c.find_first_not_of(' '));
}

/// Whether the section under the header holds what the patcher adds to: nothing yet, or entries of
/// the expected kind (a sequence for the rules, a mapping for the providers) indented with spaces.
bool holdsExpectedForm(const std::vector<Line>& lines, std::size_t header, bool sequence) {
    const std::optional<std::size_t> entry = firstEntry(lines, header);
    if (!entry) return true;
    const std::string& c = lines[*entry].content;
    if (c.find_first_not_of(' ') != c.find_first_not_of(" \t")) return false;  // a tab in the indentation
    return sequence ? isSequenceEntry(c) : (c.front() == ' ' && isMappingEntry(c));
}

/// Where appended sections go: before the empty last line of a text that ends with a line end, so
/// the file keeps ending with one; at the very end otherwise.
std::size_t appendPosition(const std::vector<Line>& lines) {
    if (lines.size() > 1 && lines.back().content.empty()) return lines.size() - 1;
    return lines.size();
}

void insert(std::vector<Line>& lines, std::size_t at, const std::vector<std::string>& contents, const std::string& ending) {
    std::vector<Line> added;
    for (const auto& c : contents) added.push_back({c, ending});
    // Inserting after a last line without a line end gives that line one (taken out again on removal,
    // as the line is then last once more).
    if (at == lines.size() && !lines.empty()) lines.back().ending = ending;
    if (at == lines.size() && !added.empty()) added.back().ending.clear();
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
}

std::string trimmedSpaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

std::string_view describe(Refusal refusal) {
    switch (refusal) {
        case Refusal::unsafeProviderPath: return "the provider path holds control characters";
        case Refusal::unsupportedRulesForm: return "the configuration writes its rules in a form that cannot be patched";
        case Refusal::unsupportedProvidersForm:
            return "the configuration writes its rule providers in a form that cannot be patched";
    }
    return "";
}

std::string singleQuoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    out += '\'';
    return out;
}

bool isWritablePath(std::string_view path) {
    if (path.empty() || !text::isValidUtf8(path)) return false;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto c = static_cast<unsigned char>(path[i]);
        if (c < 0x20 || c == 0x7F) return false;
        // C1 controls, U+0085 among them, and the line and paragraph separators.
        if (c == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) < 0xA0) return false;
        if (c == 0xE2 && i + 2 < path.size() && static_cast<unsigned char>(path[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(path[i + 2]) == 0xA8 || static_cast<unsigned char>(path[i + 2]) == 0xA9))
            return false;
    }
    return true;
}

std::vector<std::string> providerBlock(std::string_view path, std::string_view indent) {
    const std::string i(indent);
    return {marked(i + "harrowmet-block:"), marked(i + "  type: file"), marked(i + "  behavior: classical"),
            marked(i + "  path: " + singleQuoted(path))};
}

Outcome ensureIntegration(std::string_view yaml, std::string_view path) {
    if (yaml.find(marker) != std::string_view::npos) return Patch{std::string(yaml), false};
    if (!isWritablePath(path)) return Refusal::unsafeProviderPath;
    std::vector<Line> lines = split(yaml);
    const Found providers = findHeader(lines, providersHeader);
    if (providers.unsupported || (providers.index && !holdsExpectedForm(lines, *providers.index, false)))
        return Refusal::unsupportedProvidersForm;
    const Found rules = findHeader(lines, rulesHeader);
    if (rules.unsupported || (rules.index && !holdsExpectedForm(lines, *rules.index, true)))
        return Refusal::unsupportedRulesForm;
    const std::string ending = fileEnding(lines);
    const auto endingAfter = [&lines, &ending](std::size_t i) { return lines[i].ending.empty() ? ending : lines[i].ending; };

    if (providers.index) {
        const std::string indent = childIndent(lines, *providers.index).value_or("  ");
        insert(lines, *providers.index + 1, providerBlock(path, indent), endingAfter(*providers.index));
    } else {
        std::vector<std::string> added{marked(providersHeader)};
        for (auto& l : providerBlock(path)) added.push_back(std::move(l));
        insert(lines, appendPosition(lines), added, ending);
    }
    // The rules header may have moved down by the provider lines.
    const Found rulesNow = findHeader(lines, rulesHeader);
    if (rulesNow.index) {
        const std::string indent = childIndent(lines, *rulesNow.index).value_or("  ");
        insert(lines, *rulesNow.index + 1, {marked(indent + std::string(topRuleBody))}, endingAfter(*rulesNow.index));
    } else {
        insert(lines, appendPosition(lines), {marked(rulesHeader), marked("  " + std::string(topRuleBody))}, ending);
    }
    std::string text = join(lines);
    const bool changed = text != yaml;
    return Patch{std::move(text), changed};
}

Patch removeIntegration(std::string_view yaml) {
    if (yaml.find(marker) == std::string_view::npos) return {std::string(yaml), false};
    std::vector<Line> lines = split(yaml);
    std::vector<Line> kept;
    kept.reserve(lines.size());
    for (Line& line : lines)
        if (!isMarked(line.content)) kept.push_back(std::move(line));
    std::string text = join(kept);
    const bool changed = text != yaml;
    return {std::move(text), changed};
}

std::optional<std::string> providerPath(std::string_view yaml) {
    for (const Line& line : split(yaml)) {
        if (!isMarked(line.content)) continue;
        // The value ends where the marker the patcher appended begins, whatever the path holds.
        const std::string trimmed =
            trimmedSpaces(std::string_view(line.content).substr(0, line.content.size() - marker.size()));
        if (!trimmed.starts_with("path:")) continue;
        std::string value = trimmedSpaces(std::string_view(trimmed).substr(5));
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
            std::string unquoted;
            for (std::size_t i = 1; i + 1 < value.size(); ++i) {
                unquoted += value[i];
                if (value[i] == '\'' && i + 2 < value.size() && value[i + 1] == '\'') ++i;
            }
            value = std::move(unquoted);
        }
        if (value.empty()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

bool verifiesAsIntegrated(const std::string& yaml, std::string_view path) {
    // A lone CR ends a line in YAML as the core reads it; the parser here knows only LF and CR LF.
    std::string lineFeeds;
    lineFeeds.reserve(yaml.size());
    for (std::size_t i = 0; i < yaml.size(); ++i) {
        if (yaml[i] != '\r') lineFeeds += yaml[i];
        else if (i + 1 >= yaml.size() || yaml[i + 1] != '\n') lineFeeds += '\n';
    }
    try {
        const YAML::Node root = YAML::Load(lineFeeds);
        if (!root.IsMap()) return false;
        int rulesCount = 0;
        int providersCount = 0;
        YAML::Node rules;
        YAML::Node providers;
        std::set<std::string> keys;
        for (const auto& entry : root) {
            const std::string key = entry.first.as<std::string>();
            // A key twice is read by the core as one of them: never write such a file.
            if (!keys.insert(key).second) return false;
            if (key == "rules") {
                ++rulesCount;
                rules = entry.second;
            } else if (key == "rule-providers") {
                ++providersCount;
                providers = entry.second;
            }
        }
        if (rulesCount != 1 || providersCount != 1) return false;
        if (!rules.IsSequence() || rules.size() == 0) return false;
        if (rules[0].as<std::string>() != "RULE-SET,harrowmet-block,REJECT") return false;
        if (!providers.IsMap()) return false;
        const YAML::Node block = providers[std::string(providerName)];
        if (!block || !block.IsMap()) return false;
        return block["type"].as<std::string>() == "file" && block["behavior"].as<std::string>() == "classical" &&
               block["path"].as<std::string>() == path;
    } catch (const YAML::Exception&) {
        return false;
    }
}

}  // namespace harrowmet::ProxyYAMLPatcher
