/*
 * Derives display data for the global defaults from the store's catalog each time it is asked, so
 * no result is cached here. The hub model combines the catalog with a callback that supplies the
 * number of registered applications; rows() and footer() both rest on it. The child-process model
 * instead keeps the follower count it was given and writes one field of the global policy.
 */
#include "Features/GlobalControl/GlobalControlModel.h"

#include <algorithm>

#include "UI/PolicyPresentation/PolicyTexts.h"

namespace harrowmet {

GlobalControlModel::GlobalControlModel(PolicyStore& store, std::function<std::size_t()> registeredAppCount)
    : StoreFollowingModel(store), registeredAppCount_(std::move(registeredAppCount)) {}

std::size_t GlobalControlModel::followerCount(PolicySection section) const {
    const auto& apps = store_.catalog().apps;
    const auto owners = static_cast<std::size_t>(std::count_if(apps.begin(), apps.end(), [section](const auto& entry) {
        const AppPolicy& policy = entry.second;
        // Ownership is judged per section: an application with its own network policy can still
        // follow the global file default, and then counts as an owner for network alone.
        switch (section) {
            case PolicySection::network: return policy.network.ownPolicy() != nullptr;
            case PolicySection::file: return policy.file.isOwn();
            case PolicySection::childProcess: return policy.childProcess.isOwn();
        }
        return false;
    }));
    // Without a callback the count is 0, which makes every follower count 0 too.
    const std::size_t registered = registeredAppCount_ ? registeredAppCount_() : 0;
    // With 10 registered and 3 owners the result is 7. With 2 registered and 3 owners the unsigned
    // subtraction would wrap to a huge number, so the comparison yields 0 instead.
    return registered > owners ? registered - owners : 0;
}

std::vector<GlobalDefaultRow> GlobalControlModel::rows() const {
    const GlobalPolicy& global = store_.catalog().global;
    // The file row shows the permission of the default grant, while the other two rows show the
    // global setting itself.
    const FilePermission permission = global.file.defaultGrant.permission();
    return {
        {PolicySection::network, "globalControl.network", "globalControl.network.hint", "network",
         followerCount(PolicySection::network), LocalizedText(std::string(title(global.network.mode))),
         status(global.network.mode)},
        {PolicySection::file, "globalControl.files", "globalControl.files.hint", "folder",
         followerCount(PolicySection::file), LocalizedText(std::string(title(permission))), status(permission)},
        {PolicySection::childProcess, "globalControl.childProcesses", "globalControl.childProcesses.hint",
         "arrow.triangle.branch", followerCount(PolicySection::childProcess),
         LocalizedText(std::string(title(global.childProcess))), status(global.childProcess)},
    };
}

LocalizedText GlobalControlModel::footer() const {
    const std::size_t registered = registeredAppCount_ ? registeredAppCount_() : 0;
    return LocalizedText("globalControl.defaults.footer %lld", {static_cast<std::int64_t>(registered)});
}

GlobalChildProcessModel::GlobalChildProcessModel(PolicyStore& store, std::size_t followers)
    : StoreFollowingModel(store), followers_(followers) {}

LocalizedText GlobalChildProcessModel::impactText() const {
    return LocalizedText("childProcess.globalImpact %lld", {static_cast<std::int64_t>(followers_)});
}

Task<void> GlobalChildProcessModel::choose(ChildProcessPolicy policy) {
    // The lambda holds its own copy of the policy and touches no other field of the global policy.
    Task<void> step = store_.updateGlobal([policy](GlobalPolicy& global) { global.childProcess = policy; });
    co_await std::move(step);
}

}  // namespace harrowmet
