/*
 * Keeps the local proxy and the program recognised behind it, and answers questions from those
 * stored values. A refresh reads the proxy settings first, then, if asked and a proxy is set,
 * lists the processes on the background executor and matches their paths. Observers are signalled
 * after each stored value that changed, so one refresh can signal twice.
 */
#include "Application/Services/ProxyBridge/ProxyMonitor.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "HarrowmetSupport/Logging/Utf8Scan.h"
#include "Platform/Concurrency/RunOn.h"

namespace harrowmet {

// The slashes on both sides make a marker match a whole folder name anywhere in the path:
// "/Applications/FlClash.app/Contents/x" matches, "/Applications/MyFlClash.app/Contents/x" does
// not.
const std::vector<std::string_view>& RecognizedProxyCore::mihomoAppMarkers() {
    static const std::vector<std::string_view> markers = {"/Clash Verge.app/", "/Mihomo Party.app/", "/Clash Party.app/",
                                                          "/FlClash.app/", "/ClashX Meta.app/"};
    return markers;
}

// An entry with no executables is found by its application marker alone.
const std::vector<RecognizedProxyCore::UnsupportedCore>& RecognizedProxyCore::unsupportedCores() {
    static const std::vector<UnsupportedCore> cores = {
        {"sing-box", {"/SFM.app/"}, {"sing-box"}},
        {"Surge", {"/Surge.app/"}, {}},
        {"Shadowrocket", {"/Shadowrocket.app/"}, {}},
        {"Stash", {"/Stash.app/"}, {}},
        {"Quantumult X", {"/Quantumult X.app/"}, {}},
    };
    return cores;
}

// A mihomo match returns at once, while other matches are held until every path has been seen. A
// sing-box path followed by one inside Surge.app gives Surge, since a marker outranks a name; a
// later mihomo path would override both.
std::optional<RecognizedProxyCore> RecognizedProxyCore::recognize(const std::vector<std::string>& executablePaths) {
    std::optional<std::string> byMarker;
    std::optional<std::string> byName;
    for (const std::string& path : executablePaths) {
        const std::size_t slash = path.rfind('/');
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        // Only the file name is lowered; markers are compared with the path as written. The
        // unsigned char matters because tolower is undefined for negative values.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // A part of the name is enough here, so "verge-mihomo" counts, whereas the unsupported
        // programs' executables must match the whole name.
        if (name.find("mihomo") != std::string::npos) return mihomo();
        for (std::string_view marker : mihomoAppMarkers())
            if (path.find(marker) != std::string::npos) return mihomo();
        for (const UnsupportedCore& core : unsupportedCores()) {
            if (!byMarker)
                for (std::string_view marker : core.appMarkers)
                    if (path.find(marker) != std::string::npos) byMarker = std::string(core.name);
            if (!byName && std::find(core.executables.begin(), core.executables.end(), name) != core.executables.end())
                byName = std::string(core.name);
        }
    }
    if (byMarker) return unsupported(*byMarker);
    if (byName) return unsupported(*byName);
    return std::nullopt;
}

std::vector<std::string> RecognizedProxyCore::runningExecutablePaths(const std::string& procRoot) {
    std::vector<std::string> out;
    DIR* dir = ::opendir(procRoot.c_str());
    if (!dir) return out;
    std::vector<long> pids;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Keeps entries that are a positive number from start to end: "1234" passes, "self" and
        // "." do not.
        if (end && *end == '\0' && pid > 0) pids.push_back(pid);
    }
    ::closedir(dir);
    // Directory order is unspecified; sorting by number puts 9 before 10 and keeps the first match
    // in recognize repeatable.
    std::sort(pids.begin(), pids.end());
    const uid_t me = ::getuid();
    for (const long pid : pids) {
        const std::string folder = procRoot + "/" + std::to_string(pid);
        struct stat info {};
        // A process may end between the listing and this call, so a failed lookup just skips it.
        if (::stat(folder.c_str(), &info) != 0 || info.st_uid != me) continue;
        char buffer[4096];
        // readlink adds no terminating zero, so the returned length bounds the text.
        const ssize_t n = ::readlink((folder + "/exe").c_str(), buffer, sizeof buffer);
        if (n < 1) continue;
        out.push_back(logging_detail::validUtf8(std::string_view(buffer, static_cast<std::size_t>(n))));
    }
    return out;
}

ProxyMonitor::ProxyMonitor(Executor& main, Executor& background, Read read, ListProcesses listProcesses)
    : main_(main), background_(background), read_(std::move(read)), listProcesses_(std::move(listProcesses)) {}

// Without recognizesCore the stored core stays as it was, even if the proxy has just gone.
Task<void> ProxyMonitor::refresh(bool recognizesCore) {
    if (localProxy_.set(ProxyExposure::localProxy(read_()))) changed_.emit();
    if (!recognizesCore) co_return;
    if (!localProxy()) {
        if (recognizedCore_.set(std::nullopt)) changed_.emit();
        co_return;
    }
    // The copy lives in the coroutine across the await, so the background call can use it by
    // reference without touching the member from another thread.
    ListProcesses list = listProcesses_;
    std::vector<std::string> paths = co_await runOn(background_, [&list] { return list(); });
    if (recognizedCore_.set(RecognizedProxyCore::recognize(paths))) changed_.emit();
}

// The proxy is checked first because a core from an earlier refresh may still be stored after the
// proxy was removed.
std::optional<std::string> ProxyMonitor::unsupportedCoreName(bool isBridgeConnected) const {
    if (!localProxy() || isBridgeConnected || !recognizedCore()) return std::nullopt;
    if (recognizedCore()->kind != RecognizedProxyCore::Case::unsupported) return std::nullopt;
    return recognizedCore()->name;
}

// False for any policy while no local proxy is stored.
bool ProxyMonitor::undermines(const EffectiveNetworkPolicy& policy) const {
    return localProxy().has_value() && ProxyExposure::isUndermined(policy);
}

bool ProxyMonitor::underminesDespiteBridge(const EffectiveNetworkPolicy& policy) const {
    return localProxy().has_value() && ProxyExposure::isUnderminedDespiteBridge(policy);
}

}  // namespace harrowmet
