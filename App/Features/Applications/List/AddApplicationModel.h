#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Concurrency/Executor.h"
#include "Platform/Workspace/AppBundleInspector.h"

namespace harrowmet {

class FileChooser;

/// The add-application sheet: the installed applications (desktop entries of the XDG application
/// folders) that are not managed yet, narrowed by the search field, and Browse for any other program.
/// It registers nothing: the chosen path goes to `onPick`, then the sheet closes. Main thread only;
/// the folders are listed on the background executor.
class AddApplicationModel {
public:
    struct Candidate {
        std::string path;
        /// The entry's name, or the file name without its extension when it has none.
        std::string name;
        std::string icon;
        friend bool operator==(const Candidate&, const Candidate&) = default;
    };

    AddApplicationModel(std::shared_ptr<const AppBundleInspector> inspector, std::set<std::string> registeredPaths,
                        std::set<std::string> registeredBundleIDs, Executor& mainExecutor, Executor& background,
                        FileChooser& chooser, std::string browseFolder);
    ~AddApplicationModel();
    AddApplicationModel(const AddApplicationModel&) = delete;
    AddApplicationModel& operator=(const AddApplicationModel&) = delete;

    /// Lists the folders off the main thread; `installed` is written once, on the main thread.
    void load();
    bool isLoaded() const { return isLoaded_; }
    const std::vector<Candidate>& installed() const { return installed_; }
    const std::string& searchText() const { return searchText_; }
    void setSearchText(std::string text);
    std::vector<Candidate> filtered() const;

    /// A row was clicked: `onPick`, then `onClose`.
    void pickRow(const std::string& path);
    /// Browse: a chosen file is picked; a cancelled chooser leaves the sheet open.
    void browse();
    void cancel();

    /// The scan itself (any thread): the folders' entries without the registered ones.
    static std::vector<Candidate> scan(const AppBundleInspector& inspector, const std::set<std::string>& registeredPaths,
                                       const std::set<std::string>& registeredBundleIDs);

    std::function<void(const std::string&)> onPick;
    std::function<void()> onClose;
    std::function<void()> changed;

private:
    void finish(std::optional<std::string> picked);

    std::shared_ptr<const AppBundleInspector> inspector_;
    std::set<std::string> registeredPaths_;
    std::set<std::string> registeredBundleIDs_;
    Executor& mainExecutor_;
    Executor& background_;
    FileChooser& chooser_;
    std::string browseFolder_;
    std::vector<Candidate> installed_;
    std::string searchText_;
    bool isLoaded_ = false;
    bool isClosed_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace harrowmet
