/*
 * Builds and checks the service names that become socket paths, and lists the names to try for the
 * network service. isValidServiceName and socketPath share one character test and one length sum,
 * so they cannot drift apart. Declared and build-based names pass that check before they are
 * offered as candidates.
 */
#include "SharedModels/IPC/IPCConstants.h"

#include <algorithm>
#include <sys/un.h>

#include "HarrowmetSupport/Logging/Log.h"

namespace harrowmet::IPCConstants {

namespace {

constexpr std::string_view socketSuffix = ".sock";

// sun_path holds the path and its terminating NUL.
constexpr std::size_t maximumSocketPathLength = sizeof(sockaddr_un{}.sun_path) - 1;

// Explicit ASCII ranges keep the answer independent of the locale, unlike std::isalnum.
bool isNameCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

bool hasOnlyNameCharacters(std::string_view name) {
    // "." and ".." consist of permitted characters and need their own test, as does the empty
    // name, for which all_of is true. A slash fails the character test.
    return !name.empty() && name != "." && name != ".." && std::all_of(name.begin(), name.end(), isNameCharacter);
}

std::size_t socketPathLength(std::string_view directory, std::string_view name) {
    // The 1 is the slash: directory "/run/x" and name "a" give 6 + 1 + 1 + 5 = 13.
    return directory.size() + 1 + name.size() + socketSuffix.size();
}

}  // namespace

std::string filterMachServiceName(std::string_view build) {
    std::string name(legacyFilterMachServiceName);
    name += '.';
    name += build;
    return name;
}

// With the 108-byte sun_path of Linux this is 107 - (14 + 1 + 0 + 5) = 87. The subtraction is
// unsigned, so socketDirectory must stay short enough not to wrap it.
std::size_t maximumServiceNameLength() { return maximumSocketPathLength - socketPathLength(socketDirectory, ""); }

bool isValidServiceName(std::string_view name) {
    return hasOnlyNameCharacters(name) && name.size() <= maximumServiceNameLength();
}

std::optional<std::string> socketPath(std::string_view serviceName, std::string_view directory) {
    // Measures against the directory passed in, so a name that isValidServiceName accepts can
    // still be refused under a longer folder.
    if (!hasOnlyNameCharacters(serviceName) || socketPathLength(directory, serviceName) > maximumSocketPathLength)
        return std::nullopt;
    std::string path(directory);
    path += '/';
    path += serviceName;
    path += socketSuffix;
    return path;
}

std::optional<std::string> declaredFilterMachServiceName(const std::optional<Json>& info) {
    if (!info || !info->is_object() || info->empty()) return std::nullopt;
    const auto extension = info->find("NetworkExtension");
    if (extension == info->end() || !extension->is_object()) return std::nullopt;
    const auto name = extension->find("NEMachServiceName");
    if (name == extension->end() || !name->is_string()) return std::nullopt;
    const auto& text = name->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    if (!isValidServiceName(text)) {
        Log::ipc().warning([&] { return "Declared network service name cannot name a socket, ignored: " + text; });
        return std::nullopt;
    }
    return text;
}

std::vector<std::string> filterMachServiceCandidates(const std::optional<std::string>& bundledDeclared,
                                                     const std::optional<std::string>& activatedBuild) {
    std::vector<std::string> names;
    const auto offer = [&](std::string name) {
        if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) return;
        if (!isValidServiceName(name)) {
            // A name from a property list or a build text must never turn into a path elsewhere.
            Log::ipc().warning([&] { return "Network service name cannot name a socket, skipped: " + name; });
            return;
        }
        names.push_back(std::move(name));
    };
    if (bundledDeclared) offer(*bundledDeclared);
    // An empty build would give the legacy name with a trailing dot, which the name check accepts,
    // so it is excluded here.
    if (activatedBuild && !activatedBuild->empty()) offer(filterMachServiceName(*activatedBuild));
    // Goes last as the fallback: without a declared name, build "42" yields the legacy name plus
    // ".42", then the legacy name itself.
    offer(std::string(legacyFilterMachServiceName));
    return names;
}

}  // namespace harrowmet::IPCConstants
