#include "Platform/CodeSigning/DpkgOwners.h"

#include "Platform/CodeSigning/DpkgLists.h"

namespace harrowmet {

std::map<std::string, std::string> DpkgOwners::find(const std::set<std::string>& paths, const std::string& infoFolder,
                                                    const std::string& rootForLinks, const std::atomic<bool>* stop) {
    std::map<std::string, std::string> owners;
    if (paths.empty()) return owners;
    std::string probe;
    DpkgLists::forEachPath(infoFolder, rootForLinks, stop, [&](std::string_view package, std::string_view path) {
        probe.assign(path);
        if (const auto wanted = paths.find(probe); wanted != paths.end()) owners.try_emplace(*wanted, package);
        // Every path has its package: the rest of the lists need not be read.
        return owners.size() < paths.size();
    });
    return owners;
}

}  // namespace harrowmet
