/*
 * Locates a mihomo core's configuration by two routes: fixed places under a home folder, and the
 * command lines of running processes. On the first route candidateConfigs lists the paths,
 * readText loads each one, and the callers search the text for the integration mark or the secret.
 * On the second, runningCore walks the process folder and hands each command line to
 * coreFromCommandLine, which does the parsing without touching the disk. The functions share no
 * state, and a file or process that fails a step is skipped in favour of the next.
 */
#include "Application/Services/ProxyBridge/ProxyControllerDiscovery.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "FirewallCore/Support/Text.h"

namespace harrowmet::ProxyControllerDiscovery {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view integrationMark = "managed by Harrowmet";

bool hasConfigEnding(std::string_view name) { return name.ends_with(".yaml") || name.ends_with(".yml"); }

// Drops empty lines and leaves a "\r" before the break in place: "a\r\n\nb" gives "a\r" and "b".
// Text that ends in a newline takes one last round with an empty line, which is dropped as well.
std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty()) lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

// Strips any run of the given characters from both ends and keeps those inside. Text made of
// nothing else gives an empty string.
std::string trimmed(std::string_view s, std::string_view characters) {
    const std::size_t first = s.find_first_not_of(characters);
    if (first == std::string_view::npos) return {};
    const std::size_t last = s.find_last_not_of(characters);
    return std::string(s.substr(first, last - first + 1));
}

}  // namespace

// The size is checked before the file is opened, so an oversized file is never loaded. Text that
// is not valid UTF-8 counts as unreadable, and callers get none for it as they do for an absent
// file.
std::optional<std::string> readText(const fs::path& file, std::size_t limit) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return std::nullopt;
    const auto size = fs::file_size(file, error);
    if (error || size > limit) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    std::string text = out.str();
    if (!text::isValidUtf8(text)) return std::nullopt;
    return text;
}

// The first two paths are listed whether or not they exist, since callers find that out when they
// read them. A missing "mihomo" folder simply adds nothing.
std::vector<fs::path> candidateConfigs(const fs::path& home) {
    std::vector<fs::path> out{home / ".config/mihomo/config.yaml", home / ".config/clash/config.yaml"};
    const fs::path folder = home / "mihomo";
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (hasConfigEnding(name)) out.push_back(folder / std::string(name));
        }
        ::closedir(dir);
    }
    return out;
}

// Returns the path as listed, with symbolic links unresolved, unlike integratedConfigURLs.
std::optional<fs::path> integratedConfigURL(const fs::path& home) {
    for (const fs::path& candidate : candidateConfigs(home)) {
        const std::optional<std::string> text = readText(candidate);
        if (text && text->find(integrationMark) != std::string::npos) return candidate;
    }
    return std::nullopt;
}

std::vector<fs::path> integratedConfigURLs(const fs::path& home, const std::optional<fs::path>& runningConfig) {
    std::vector<fs::path> all = candidateConfigs(home);
    if (runningConfig) all.push_back(*runningConfig);
    std::vector<fs::path> out;
    std::set<fs::path> met;
    for (const fs::path& candidate : all) {
        std::error_code error;
        // canonical fails for a path that does not exist, which drops absent candidates here. It
        // also follows symbolic links, so two names of one file become equal and the set lets only
        // the first through.
        const fs::path resolved = fs::canonical(candidate, error);
        if (error) continue;
        if (!met.insert(resolved).second) continue;
        const std::optional<std::string> text = readText(resolved);
        if (text && text->find(integrationMark) != std::string::npos) out.push_back(resolved);
    }
    return out;
}

namespace {

// The core's own program names: "mihomo", its release builds ("mihomo-linux-amd64", …) and the older
// "clash-meta" name, each with or without a folder.
bool isCoreProgram(std::string_view program) {
    // Only the part after the last "/" counts. The character after the core's name must be "-":
    // "/usr/bin/mihomo-linux-amd64" matches, "mihomod" does not.
    const std::size_t slash = program.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? program : program.substr(slash + 1);
    for (const std::string_view core : {std::string_view("mihomo"), std::string_view("clash-meta")})
        if (name == core || (name.starts_with(core) && name.size() > core.size() && name[core.size()] == '-')) return true;
    return false;
}

// The value of a flag as Go's flag package reads it: "-f x", "--f x", "-f=x" or "--f=x".
std::optional<std::string> flagValue(const std::vector<std::string>& words, std::size_t& i, std::string_view flag) {
    std::string_view word = words[i];
    if (word.starts_with("--")) word.remove_prefix(2);
    else if (word.starts_with("-")) word.remove_prefix(1);
    else return std::nullopt;
    if (!word.starts_with(flag)) return std::nullopt;
    word.remove_prefix(flag.size());
    if (word.empty()) {
        if (i + 1 >= words.size()) return std::nullopt;
        return words[++i];
    }
    if (word.front() == '=') return std::string(word.substr(1));
    // A longer flag that merely begins with the same letter ends here: "-foo" asked for "f" leaves
    // "oo".
    return std::nullopt;
}

}  // namespace

// Words are split at NUL, and the one that ends the last argument adds no empty word:
// "mihomo\0-d\0/etc/m\0" gives three words, and so the home "/etc/m" and the configuration
// "/etc/m/config.yaml". An empty argument between two NULs is kept, so the words after it hold
// their places. `pid` stays 0 for the caller to fill in.
std::optional<RunningCore> coreFromCommandLine(std::string_view cmdline, const fs::path& cwd) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < cmdline.size()) {
        std::size_t end = cmdline.find('\0', start);
        if (end == std::string_view::npos) end = cmdline.size();
        words.emplace_back(cmdline.substr(start, end - start));
        start = end + 1;
    }
    if (words.empty() || !isCoreProgram(words.front())) return std::nullopt;
    std::optional<std::string> config;
    std::optional<std::string> folder;
    for (std::size_t i = 1; i < words.size(); ++i) {
        // "--" ends the flags, as for Go's flag package.
        if (words[i] == "--") break;
        if (std::optional<std::string> value = flagValue(words, i, "f")) {
            if (!config) config = std::move(value);
        } else if (std::optional<std::string> value = flagValue(words, i, "d")) {
            if (!folder) folder = std::move(value);
        }
    }
    // lexically_normal folds "." and ".." by text alone, without following links: "../x/c.yaml"
    // from "/home/u" becomes "/home/x/c.yaml".
    const auto absolute = [&cwd](const std::string& path) {
        return (fs::path(path).is_absolute() ? fs::path(path) : cwd / path).lexically_normal();
    };
    RunningCore core;
    if (config) {
        // A "-f" file with another ending rejects the process outright, even when "-d" names a
        // folder.
        if (!hasConfigEnding(*config)) return std::nullopt;
        core.config = absolute(*config);
        // An empty "-d" value counts as not given.
        core.home = folder && !folder->empty() ? absolute(*folder) : core.config.parent_path();
    } else if (folder && !folder->empty()) {
        // Without "-f" the core reads "config.yaml" of its home folder.
        core.home = absolute(*folder);
        core.config = core.home / "config.yaml";
    } else {
        return std::nullopt;
    }
    return core;
}

// The process numbers are gathered first and the folder closed before any process is examined. A
// process may end in between; its stat or reads then fail and the loop moves on.
std::optional<RunningCore> runningCore(const fs::path& procRoot) {
    const uid_t me = ::getuid();
    DIR* dir = ::opendir(procRoot.c_str());
    if (!dir) return std::nullopt;
    std::vector<pid_t> pids;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Only names that are numbers to the last character pass: "123" does, "self" and "12a" do
        // not.
        if (end && *end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
    for (const pid_t pid : pids) {
        const fs::path folder = procRoot / std::to_string(pid);
        struct stat info {};
        // Only this user's own processes: another user's core is not ours to patch.
        if (::stat(folder.c_str(), &info) != 0 || info.st_uid != me) continue;
        std::ifstream in(folder / "cmdline", std::ios::binary);
        if (!in) continue;
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Kernel threads and processes that have ended but are not yet reaped show an empty
        // command line.
        if (cmdline.empty()) continue;
        std::error_code error;
        // The working folder is needed to resolve relative flags, so a process whose link cannot
        // be read is passed over.
        const fs::path cwd = fs::read_symlink(folder / "cwd", error);
        if (error) continue;
        if (std::optional<RunningCore> core = coreFromCommandLine(cmdline, cwd)) {
            core->pid = pid;
            return core;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> runningCoreConfigURL() {
    if (std::optional<RunningCore> core = runningCore()) return core->config;
    return std::nullopt;
}

std::optional<std::string> discoverSecret(const fs::path& home) {
    for (const fs::path& candidate : candidateConfigs(home)) {
        const std::optional<std::string> text = readText(candidate);
        // The text may stand anywhere in the file, a comment included; it only filters out files
        // that do not mention a controller.
        if (!text || text->find("external-controller") == std::string::npos) continue;
        for (const std::string& line : splitLines(*text)) {
            if (!line.starts_with("secret:")) continue;
            // 7 is the length of "secret:". Blanks go first, so that the quotes are outermost for
            // the second trim: ` "abc" ` becomes `"abc"`, then `abc`. An empty value does not end
            // the search, which goes on with later lines and candidates.
            std::string value = trimmed(std::string_view(line).substr(7), " \t\r\n\v\f");
            value = trimmed(value, "\"'");
            if (!value.empty()) return value;
        }
    }
    return std::nullopt;
}

}  // namespace harrowmet::ProxyControllerDiscovery
