/*
 * Finds the applications that can still be added, filters them by the search text and reports one
 * pick. The scan runs on the background executor with its own copies of the inputs, and its result
 * is posted back to the main executor before any member is touched. Row clicks, Browse and Cancel
 * all end in finish(), which lets only the first of them through. The shared alive_ flag lets late
 * callbacks notice that the model is gone.
 */
#include "Features/Applications/List/AddApplicationModel.h"

#include <filesystem>

#include "Features/Applications/ApplicationsServices.h"
#include "FirewallCore/Support/Text.h"

namespace harrowmet {

AddApplicationModel::AddApplicationModel(std::shared_ptr<const AppBundleInspector> inspector,
                                         std::set<std::string> registeredPaths, std::set<std::string> registeredBundleIDs,
                                         Executor& mainExecutor, Executor& background, FileChooser& chooser,
                                         std::string browseFolder)
    : inspector_(std::move(inspector)),
      registeredPaths_(std::move(registeredPaths)),
      registeredBundleIDs_(std::move(registeredBundleIDs)),
      mainExecutor_(mainExecutor),
      background_(background),
      chooser_(chooser),
      browseFolder_(std::move(browseFolder)) {}

// Work already posted keeps its own reference to the flag, so it can still read false here after
// the model's memory is released.
AddApplicationModel::~AddApplicationModel() { *alive_ = false; }

std::vector<AddApplicationModel::Candidate> AddApplicationModel::scan(const AppBundleInspector& inspector,
                                                                      const std::set<std::string>& registeredPaths,
                                                                      const std::set<std::string>& registeredBundleIDs) {
    std::vector<Candidate> out;
    for (const std::string& path : inspector.installedApplicationURLs()) {
        if (registeredPaths.contains(path)) continue;
        // The fallback name is set before the inspection, so an entry whose inspection throws
        // still has one: /x/foo.desktop is listed as foo.
        std::string name = std::filesystem::path(path).stem().string();
        try {
            const auto result = inspector.inspect(path);
            // The path test above needs no inspection; this one and the next need the identity and
            // the program path that only inspect() gives.
            if (!registeredBundleIDs.empty() && registeredBundleIDs.contains(result.identity.bundleIdentifier)) continue;
            // Registered by the program it runs: the same application under another entry path.
            if (registeredPaths.contains(result.path)) continue;
            if (!result.displayName.empty()) name = result.displayName;
        } catch (const std::exception&) {
            // An entry that cannot be read is still offered; the registry judges it when picked.
        }
        if (!text::isValidUtf8(name)) name = std::filesystem::path(path).stem().string();
        out.push_back({path, std::move(name), inspector.iconName(path).value_or(std::string(AppBundleInspector::genericIconName))});
    }
    return out;
}

void AddApplicationModel::load() {
    // Without an inspector the list stays empty, and changed runs before load() returns, so it has
    // to be set by then.
    if (!inspector_) {
        isLoaded_ = true;
        if (changed) changed();
        return;
    }
    // The background part uses only captured copies and the static scan(). The self pointer is
    // merely carried along and is used on the main executor once the flag has been checked.
    background_.post([inspector = inspector_, paths = registeredPaths_, ids = registeredBundleIDs_, alive = alive_,
                      main = &mainExecutor_, self = this] {
        auto result = std::make_shared<std::vector<Candidate>>(scan(*inspector, paths, ids));
        main->post([alive, self, result] {
            if (!*alive) return;
            self->installed_ = std::move(*result);
            self->isLoaded_ = true;
            if (self->changed) self->changed();
        });
    });
}

void AddApplicationModel::setSearchText(std::string text) {
    if (text == searchText_) return;
    searchText_ = std::move(text);
    if (changed) changed();
}

std::vector<AddApplicationModel::Candidate> AddApplicationModel::filtered() const {
    if (searchText_.empty()) return installed_;
    // Both sides are lowercased, and the file name is compared with its extension: "FOO.desk"
    // finds /x/foo.desktop even if its display name is quite different.
    const std::string needle = text::lowercased(searchText_);
    std::vector<Candidate> out;
    for (const Candidate& c : installed_) {
        const std::string file = std::filesystem::path(c.path).filename().string();
        if (text::lowercased(file).find(needle) != std::string::npos ||
            text::lowercased(c.name).find(needle) != std::string::npos)
            out.push_back(c);
    }
    return out;
}

void AddApplicationModel::finish(std::optional<std::string> picked) {
    if (isClosed_) return;
    // Set before the callbacks run, so a cancel() or second pick made from inside them returns at
    // once.
    isClosed_ = true;
    if (picked && onPick) onPick(*picked);
    if (onClose) onClose();
}

void AddApplicationModel::pickRow(const std::string& path) { finish(path); }

void AddApplicationModel::browse() {
    // The chooser may answer after the sheet is gone. A weak reference that no longer locks, or a
    // flag that reads false, drops the answer before this is used.
    std::weak_ptr<bool> alive = alive_;
    chooser_.choose(browseFolder_, [this, alive](std::optional<std::string> path) {
        const auto token = alive.lock();
        if (!token || !*token || !path || path->empty()) return;
        finish(std::move(path));
    });
}

void AddApplicationModel::cancel() { finish(std::nullopt); }

}  // namespace harrowmet
