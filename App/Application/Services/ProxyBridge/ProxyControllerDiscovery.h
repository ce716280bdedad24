#pragma once

// Finds, on disk and in the process list, what the bridge needs of a mihomo core that another
// program installed and started: its configuration files, the configuration and home folder of the
// running core, the files that already carry the bridge's lines, and the controller secret. Nothing
// here writes or logs; whatever cannot be read is passed over.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace harrowmet::ProxyControllerDiscovery {

/// The running core, as its command line and working folder tell.
struct RunningCore {
    pid_t pid = 0;
    /// Its "-f" file, made absolute from the core's working folder.
    std::filesystem::path config;
    /// Its "-d" folder (made absolute likewise), else the configuration's folder.
    std::filesystem::path home;

    friend bool operator==(const RunningCore&, const RunningCore&) = default;
};

/// "~/.config/mihomo/config.yaml", "~/.config/clash/config.yaml", then every *.yaml and *.yml of
/// "~/mihomo" in listing order.
std::vector<std::filesystem::path> candidateConfigs(const std::filesystem::path& home);
/// The first candidate that carries the integration mark.
std::optional<std::filesystem::path> integratedConfigURL(const std::filesystem::path& home);
/// Every candidate, and the running configuration, that carries the mark: resolved, each once.
std::vector<std::filesystem::path> integratedConfigURLs(const std::filesystem::path& home,
                                                        const std::optional<std::filesystem::path>& runningConfig);

/// Reads one process's command line (NUL-separated) and decides whether it is a mihomo core (named
/// "mihomo", "mihomo-<build>", "clash-meta" or "clash-meta-<build>") started with "-f <file.yaml|yml>"
/// or "-d <folder>" (then its "config.yaml"), in any spelling Go's flag package takes ("-f x", "--f x",
/// "-f=x", "--f=x"); relative paths are taken from `cwd`.
std::optional<RunningCore> coreFromCommandLine(std::string_view cmdline, const std::filesystem::path& cwd);
/// The first core among the processes of this user (uid) in /proc (`procRoot` for tests).
std::optional<RunningCore> runningCore(const std::filesystem::path& procRoot = "/proc");
std::optional<std::filesystem::path> runningCoreConfigURL();

/// The value of the first column-0 "secret:" line of a candidate that mentions
/// "external-controller", without surrounding quotes.
std::optional<std::string> discoverSecret(const std::filesystem::path& home);

/// Reads a whole file as text; none when it cannot be read or is larger than `limit`.
std::optional<std::string> readText(const std::filesystem::path& file, std::size_t limit = 8u << 20);

}  // namespace harrowmet::ProxyControllerDiscovery
