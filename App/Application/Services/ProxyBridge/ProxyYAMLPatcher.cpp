#include "Application/Services/ProxyBridge/ProxyYAMLPatcher.h"

#include <yaml-cpp/yaml.h>

#include "FirewallCore/Support/Text.h"

namespace harrowmet::ProxyYAMLPatcher {

namespace {

constexpr std::string_view rulesHeader = "rules:";
constexpr std::string_view providersHeader = "rule-providers:";
constexpr std::string_view topRuleBody = "- RULE-SET,harrowmet-block,REJECT";

/// One line of the text: its content without the line end, and whether a CR preceded the LF.
struct Line {
    std::string content;
    bool carriageReturn = false;
};

std::vector<Line> split(std::string_view text) {
    std::vector<Line> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back({std::string(text.substr(start)), false});
            break;
        }
        std::string_view line = text.substr(start, end - start);
        const bool cr = !line.empty() && line.back() == '\r';
        if (cr) line.remove_suffix(1);
        lines.push_back({std::string(line), cr});
        start = end + 1;
    }
    return lines;
}

std::string join(const std::vector<Line>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += lines[i].content;
        if (i + 1 < lines.size()) out += lines[i].carriageReturn ? "\r\n" : "\n";
    }
    return out;
}

bool usesCRLF(std::string_view text) {
    const std::size_t lf = text.find('\n');
    return lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r';
}

std::string marked(std::string_view content) { return std::string(content) + "  " + std::string(marker); }

enum class HeaderMatch { none, block, inlineValue };

/// A top-level key line: the key at column 0 (bare or quoted) followed by ":".
HeaderMatch matchHeader(std::string_view line, std::string_view header) {
    const std::string_view key = header.substr(0, header.size() - 1);
    std::string_view rest;
    if (line.starts_with(header)) {
        rest = line.substr(header.size());
    } else {
        // A quoted key names the same section; the patcher does not write beside it.
        for (const char quote : {'"', '\''}) {
            const std::string quoted = std::string(1, quote) + std::string(key) + std::string(1, quote);
            if (!line.starts_with(quoted)) continue;
            std::string_view after = line.substr(quoted.size());
            while (!after.empty() && (after.front() == ' ' || after.front() == '\t')) after.remove_prefix(1);
            if (after.starts_with(":")) return HeaderMatch::inlineValue;
        }
        return HeaderMatch::none;
    }
    // "rules:x" is another key; "rules:" must end the key.
    if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') return HeaderMatch::none;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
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
        const HeaderMatch m = matchHeader(lines[i].content, header);
        if (m == HeaderMatch::inlineValue) found.unsupported = true;
        if (m == HeaderMatch::block && !found.index) found.index = i;
    }
    return found;
}

/// The indentation of the section's first entry (the next line that is neither blank nor a
/// comment), when it belongs to the section.
std::optional<std::string> childIndent(const std::vector<Line>& lines, std::size_t header, bool sequence) {
    for (std::size_t i = header + 1; i < lines.size(); ++i) {
        const std::string& c = lines[i].content;
        const std::size_t first = c.find_first_not_of(' ');
        if (first == std::string::npos || c[first] == '#') continue;
        if (first == 0) {
            if (sequence && c.starts_with("-")) return std::string();
            return std::nullopt;
        }
        return c.substr(0, first);
    }
    return std::nullopt;
}

/// Where appended sections go: before the empty last line of a text that ends with a line end, so
/// the file keeps ending with one; at the very end otherwise.
std::size_t appendPosition(const std::vector<Line>& lines) {
    if (lines.size() > 1 && lines.back().content.empty()) return lines.size() - 1;
    return lines.size();
}

void insert(std::vector<Line>& lines, std::size_t at, const std::vector<std::string>& contents, bool cr) {
    std::vector<Line> added;
    for (const auto& c : contents) added.push_back({c, cr});
    // Appending after a last line without a line end gives that line one.
    if (at == lines.size() && !lines.empty()) lines.back().carriageReturn = cr;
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
    if (providers.unsupported) return Refusal::unsupportedProvidersForm;
    const Found rules = findHeader(lines, rulesHeader);
    if (rules.unsupported) return Refusal::unsupportedRulesForm;
    const bool cr = usesCRLF(yaml);

    if (providers.index) {
        const std::string indent = childIndent(lines, *providers.index, false).value_or("  ");
        insert(lines, *providers.index + 1, providerBlock(path, indent), lines[*providers.index].carriageReturn || cr);
    } else {
        std::vector<std::string> added{marked(providersHeader)};
        for (auto& l : providerBlock(path)) added.push_back(std::move(l));
        insert(lines, appendPosition(lines), added, cr);
    }
    // The rules header may have moved down by the provider lines.
    const Found rulesNow = findHeader(lines, rulesHeader);
    if (rulesNow.index) {
        const std::string indent = childIndent(lines, *rulesNow.index, true).value_or("  ");
        insert(lines, *rulesNow.index + 1, {marked(indent + std::string(topRuleBody))},
               lines[*rulesNow.index].carriageReturn || cr);
    } else {
        insert(lines, appendPosition(lines), {marked(rulesHeader), marked("  " + std::string(topRuleBody))}, cr);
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
        if (line.content.find(marker) == std::string::npos) kept.push_back(std::move(line));
    // A line's own end is written only between lines, so a kept last line ends as the original did.
    std::string text = join(kept);
    const bool changed = text != yaml;
    return {std::move(text), changed};
}

std::optional<std::string> providerPath(std::string_view yaml) {
    for (const Line& line : split(yaml)) {
        if (line.content.empty()) continue;
        const std::size_t at = line.content.find(marker);
        if (at == std::string::npos) continue;
        const std::string trimmed = trimmedSpaces(line.content);
        if (!trimmed.starts_with("path:")) continue;
        const std::size_t markerAt = trimmed.find(marker);
        std::string value = trimmedSpaces(std::string_view(trimmed).substr(5, markerAt - 5));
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
    try {
        const YAML::Node root = YAML::Load(yaml);
        if (!root.IsMap()) return false;
        int rulesCount = 0;
        int providersCount = 0;
        YAML::Node rules;
        YAML::Node providers;
        for (const auto& entry : root) {
            const std::string key = entry.first.as<std::string>();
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
