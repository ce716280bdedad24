#include "Platform/Workspace/DesktopEntry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace harrowmet {

namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::string unescaped(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 == raw.size()) {
            out.push_back(raw[i]);
            continue;
        }
        switch (raw[++i]) {
            case 's': out.push_back(' '); break;
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case '\\': out.push_back('\\'); break;
            default:  // not a string escape: kept for the Exec quoting rules
                out.push_back('\\');
                out.push_back(raw[i]);
        }
    }
    return out;
}

// Field codes stand for files, URLs, the icon, the name and the entry's location; none of them
// names the program.
bool isFieldCode(char c) { return std::string_view("fFuUdDnNickvm").find(c) != std::string_view::npos; }

}  // namespace

std::optional<DesktopEntry> DesktopEntry::parse(std::string_view text) {
    DesktopEntry entry;
    bool inMainGroup = false;
    bool sawMainGroup = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            if (sawMainGroup && inMainGroup) break;  // the main group is over; actions follow
            inMainGroup = line == "[Desktop Entry]";
            sawMainGroup = sawMainGroup || inMainGroup;
            continue;
        }
        if (!inMainGroup) continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = trimmed(line.substr(0, equals));
        if (key.empty()) continue;
        entry.values_.emplace(std::string(key), std::string(trimmed(line.substr(equals + 1))));
    }
    if (!sawMainGroup) return std::nullopt;
    return entry;
}

std::optional<DesktopEntry> DesktopEntry::read(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || static_cast<std::size_t>(status.st_size) > maximumFileSize) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > maximumFileSize) break;
    }
    ::close(fd);
    if (text.size() > maximumFileSize) return std::nullopt;
    return parse(text);
}

std::optional<std::string> DesktopEntry::value(std::string_view key) const {
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return unescaped(found->second);
}

std::optional<std::string> DesktopEntry::localizedValue(std::string_view key, std::string_view locale) const {
    // lang_COUNTRY.ENCODING@MODIFIER: the encoding plays no part.
    std::string_view modifier;
    if (const auto at = locale.find('@'); at != std::string_view::npos) {
        modifier = locale.substr(at + 1);
        locale = locale.substr(0, at);
    }
    if (const auto dot = locale.find('.'); dot != std::string_view::npos) locale = locale.substr(0, dot);
    std::string_view lang = locale;
    std::string_view country;
    if (const auto underscore = locale.find('_'); underscore != std::string_view::npos) {
        lang = locale.substr(0, underscore);
        country = locale.substr(underscore + 1);
    }
    std::vector<std::string> candidates;
    if (!lang.empty()) {
        const std::string langCountry = std::string(lang) + "_" + std::string(country);
        if (!country.empty() && !modifier.empty()) candidates.push_back(langCountry + "@" + std::string(modifier));
        if (!country.empty()) candidates.push_back(langCountry);
        if (!modifier.empty()) candidates.push_back(std::string(lang) + "@" + std::string(modifier));
        candidates.push_back(std::string(lang));
    }
    for (const auto& candidate : candidates) {
        if (auto found = value(std::string(key) + "[" + candidate + "]")) return found;
    }
    return value(key);
}

bool DesktopEntry::boolean(std::string_view key) const {
    const auto found = value(key);
    return found && *found == "true";
}

namespace {

// Inside double quotes only these follow a backslash as an escape; before any other character the
// backslash is an ordinary character.
bool isQuotedEscape(char c) { return c == '"' || c == '`' || c == '$' || c == '\\'; }

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\n'; }

/// The words of an Exec value with their quoting undone, field codes still in them; none on an
/// unterminated quote. A word written as "" is an empty word.
std::optional<std::vector<std::string>> unquotedWords(std::string_view exec) {
    std::vector<std::string> words;
    std::string current;
    bool inWord = false;
    bool quoted = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted) {
            if (c == '"')
                quoted = false;
            else if (c == '\\' && i + 1 < exec.size() && isQuotedEscape(exec[i + 1]))
                current.push_back(exec[++i]);
            else
                current.push_back(c);
            continue;
        }
        if (isSeparator(c)) {
            if (inWord) words.push_back(std::move(current));
            current.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == '"')
            quoted = true;
        else
            current.push_back(c);
    }
    if (quoted) return std::nullopt;
    if (inWord) words.push_back(std::move(current));
    return words;
}

struct ExpandedWord {
    std::string text;
    bool heldFieldCode = false;
};

/// One word with its field codes expanded: "%%" is "%", the codes stand for nothing we pass, and an
/// unknown code (invalid) is kept as written. Quoting is undone first, so this holds inside quotes too.
ExpandedWord expanded(std::string_view word) {
    ExpandedWord out;
    out.text.reserve(word.size());
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] != '%' || i + 1 == word.size()) {
            out.text.push_back(word[i]);
            continue;
        }
        const char code = word[++i];
        if (code == '%') {
            out.text.push_back('%');
        } else if (isFieldCode(code)) {
            out.heldFieldCode = true;
        } else {
            out.text.push_back('%');
            out.text.push_back(code);
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> DesktopEntry::splitExec(std::string_view exec) {
    const std::optional<std::vector<std::string>> words = unquotedWords(exec);
    if (!words) return {};
    std::vector<std::string> arguments;
    arguments.reserve(words->size());
    for (const std::string& word : *words) {
        ExpandedWord argument = expanded(word);
        // A word that was nothing but field codes goes with them; one quoted empty stays.
        if (argument.text.empty() && argument.heldFieldCode) continue;
        arguments.push_back(std::move(argument.text));
    }
    return arguments;
}

std::optional<std::vector<std::string>> DesktopEntry::execArguments() const {
    const auto exec = value("Exec");
    if (!exec) return std::nullopt;
    const std::optional<std::vector<std::string>> words = unquotedWords(*exec);
    if (!words || words->empty()) return std::nullopt;
    // The first word is the program. Empty, or standing for a file, URL or name, it names none; the
    // next word must not take its place.
    const ExpandedWord program = expanded(words->front());
    if (program.text.empty() || program.heldFieldCode) return std::nullopt;
    return splitExec(*exec);
}

}  // namespace harrowmet
