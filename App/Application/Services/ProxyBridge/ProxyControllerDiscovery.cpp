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

std::string trimmed(std::string_view s, std::string_view characters) {
    const std::size_t first = s.find_first_not_of(characters);
    if (first == std::string_view::npos) return {};
    const std::size_t last = s.find_last_not_of(characters);
    return std::string(s.substr(first, last - first + 1));
}

}  // namespace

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
        const fs::path resolved = fs::canonical(candidate, error);
        if (error) continue;
        if (!met.insert(resolved).second) continue;
        const std::optional<std::string> text = readText(resolved);
        if (text && text->find(integrationMark) != std::string::npos) out.push_back(resolved);
    }
    return out;
}

std::optional<RunningCore> coreFromCommandLine(std::string_view cmdline, const fs::path& cwd) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < cmdline.size()) {
        std::size_t end = cmdline.find('\0', start);
        if (end == std::string_view::npos) end = cmdline.size();
        words.emplace_back(cmdline.substr(start, end - start));
        start = end + 1;
    }
    if (words.empty()) return std::nullopt;
    const std::string& program = words.front();
    if (!(program == "mihomo" || program.ends_with("/mihomo"))) return std::nullopt;
    std::optional<std::string> config;
    std::optional<std::string> folder;
    for (std::size_t i = 1; i + 1 < words.size(); ++i) {
        if (words[i] == "-f" && !config) config = words[i + 1];
        if (words[i] == "-d" && !folder) folder = words[i + 1];
    }
    if (!config || !hasConfigEnding(*config)) return std::nullopt;
    RunningCore core;
    core.config = fs::path(*config).is_absolute() ? fs::path(*config) : cwd / *config;
    core.config = core.config.lexically_normal();
    if (folder && !folder->empty())
        core.home = (fs::path(*folder).is_absolute() ? fs::path(*folder) : cwd / *folder).lexically_normal();
    else
        core.home = core.config.parent_path();
    return core;
}

std::optional<RunningCore> runningCore(const fs::path& procRoot) {
    const uid_t me = ::getuid();
    DIR* dir = ::opendir(procRoot.c_str());
    if (!dir) return std::nullopt;
    std::vector<pid_t> pids;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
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
        if (cmdline.empty()) continue;
        std::error_code error;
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
        if (!text || text->find("external-controller") == std::string::npos) continue;
        for (const std::string& line : splitLines(*text)) {
            if (!line.starts_with("secret:")) continue;
            std::string value = trimmed(std::string_view(line).substr(7), " \t\r\n\v\f");
            value = trimmed(value, "\"'");
            if (!value.empty()) return value;
        }
    }
    return std::nullopt;
}

}  // namespace harrowmet::ProxyControllerDiscovery
