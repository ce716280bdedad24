#include "FirewallCore/Presets/UserFolders.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "FirewallCore/Support/Hashing.h"
#include "FirewallCore/Support/Text.h"

namespace harrowmet {

const std::array<std::string_view, 6> UserFolders::userDirectoryKeys = {
    "XDG_DESKTOP_DIR", "XDG_DOCUMENTS_DIR", "XDG_DOWNLOAD_DIR", "XDG_MUSIC_DIR", "XDG_PICTURES_DIR", "XDG_VIDEOS_DIR",
};
const std::array<std::string_view, 6> UserFolders::defaultUserDirectories = {
    "Desktop", "Documents", "Downloads", "Music", "Pictures", "Videos",
};

namespace {

/// Text from the system may hold any bytes; paths built from it must be valid UTF-8.
std::string validText(std::string_view s) {
    if (text::isValidUtf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

/// The value of one `KEY="value"` line of user-dirs.dirs with its escapes undone, or nothing.
std::optional<std::string> quotedValue(std::string_view line, std::string_view key) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (line.substr(i, key.size()) != key) return std::nullopt;
    i += key.size();
    if (i >= line.size() || line[i] != '=') return std::nullopt;
    ++i;
    if (i >= line.size() || line[i] != '"') return std::nullopt;
    ++i;
    std::string value;
    for (; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') return value;
        if (c == '\\' && i + 1 < line.size()) {
            value += line[++i];
            continue;
        }
        value += c;
    }
    return std::nullopt;  // no closing quote
}

/// What a user-dirs value makes of its folder.
struct UserDirectory {
    enum class Kind { unreadable, turnedOff, folder };
    Kind kind = Kind::unreadable;
    std::optional<FilePath> path;
};

/// The folder a user-dirs value names: "$HOME/..." or an absolute path. Turned off when it names the
/// home folder itself (how a user turns a folder off) or anything above it, which would hand every
/// file of the home folder to a rule meant for one folder. Unreadable for any other form.
UserDirectory userDirectory(const FilePath& home, const std::string& value) {
    FilePath path;
    constexpr std::string_view homePrefix = "$HOME";
    if (value.compare(0, homePrefix.size(), homePrefix) == 0) {
        const std::string rest = value.substr(homePrefix.size());
        if (!rest.empty() && rest.front() != '/') return {};
        path = home.appending(validText(rest));
    } else if (!value.empty() && value.front() == '/') {
        path = FilePath(validText(value));
    } else {
        return {};
    }
    if (path.contains(home, FilePathMatchingOptions::caseSensitive)) return {UserDirectory::Kind::turnedOff, std::nullopt};
    return {UserDirectory::Kind::folder, std::move(path)};
}

FilePath baseFolder(const std::function<std::optional<std::string>(std::string_view)>& environment,
                    std::string_view variable, const FilePath& fallback) {
    // A relative value counts as unset (XDG base folders are absolute).
    const std::optional<std::string> value = environment ? environment(variable) : std::nullopt;
    if (!value || value->empty() || value->front() != '/') return fallback;
    const FilePath path(validText(*value));
    return path.isRoot() ? fallback : path;
}

}  // namespace

UserFolders UserFolders::defaults(const FilePath& home) {
    UserFolders out{home.appending(".config"), home.appending(".local/share"), home.appending(".cache"),
                    home.appending(".local/state"), {}};
    out.personal.reserve(defaultUserDirectories.size());
    for (std::string_view name : defaultUserDirectories) out.personal.push_back(home.appending(name));
    return out;
}

UserFolders UserFolders::reading(const FilePath& home,
                                 const std::function<std::optional<std::string>(std::string_view)>& environment,
                                 std::optional<std::string_view> userDirsText) {
    const UserFolders fallback = defaults(home);
    UserFolders out{baseFolder(environment, "XDG_CONFIG_HOME", fallback.configHome),
                    baseFolder(environment, "XDG_DATA_HOME", fallback.dataHome),
                    baseFolder(environment, "XDG_CACHE_HOME", fallback.cacheHome),
                    baseFolder(environment, "XDG_STATE_HOME", fallback.stateHome),
                    {}};
    for (std::size_t k = 0; k < userDirectoryKeys.size(); ++k) {
        std::optional<std::string> value;
        if (userDirsText) {
            std::string_view rest = *userDirsText;
            while (!rest.empty()) {
                const std::size_t end = rest.find('\n');
                const std::string_view line = rest.substr(0, end);
                rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
                // The last setting of a key wins, as the shell that sources the file would have it.
                if (auto v = quotedValue(line, userDirectoryKeys[k])) value = std::move(v);
            }
        }
        // A setting that cannot be read leaves the usual folder guarded rather than none.
        const UserDirectory set = value ? userDirectory(home, *value) : UserDirectory{};
        switch (set.kind) {
            case UserDirectory::Kind::unreadable: out.personal.push_back(fallback.personal[k]); break;
            case UserDirectory::Kind::turnedOff: break;
            case UserDirectory::Kind::folder: out.personal.push_back(*set.path); break;
        }
    }
    return out;
}

UserFolders UserFolders::current(const FilePath& home) {
    const auto environment = [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
    const FilePath configHome = reading(home, environment, std::nullopt).configHome;
    std::ifstream file(configHome.appending("user-dirs.dirs").string(), std::ios::binary);
    if (!file) return reading(home, environment, std::nullopt);
    // The file holds a handful of lines; anything longer is not one xdg-user-dirs wrote.
    constexpr std::size_t limit = 64 * 1024;
    std::string text;
    char buffer[4096];
    while (text.size() < limit && file.read(buffer, sizeof buffer).gcount() > 0) text.append(buffer, static_cast<std::size_t>(file.gcount()));
    if (text.size() > limit) text.resize(limit);
    return reading(home, environment, text);
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::UserFolders>::operator()(const harrowmet::UserFolders& f) const noexcept {
    return harrowmet::hashValues(f.configHome, f.dataHome, f.cacheHome, f.stateHome, f.personal);
}
