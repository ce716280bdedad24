#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Features/Applications/ApplicationsServices.h"
#include "Features/Applications/List/ApplicationRow.h"
#include "Features/Applications/List/ApplicationsListViewModel.h"
#include "Platform/Concurrency/Signal.h"
#include "Platform/Concurrency/Subscription.h"
#include "Platform/Concurrency/TaskScope.h"
#include "UI/DesignSystem/AlertPresenter.h"

namespace harrowmet {

/// The page of managed applications: the tiles, the rows with their chips, the row actions with
/// their dialogs, and the add flow (add sheet, already-added alert, setup sheet). Dialogs go through
/// the alert presenter and the file chooser, so every rule here runs without a window.
///
/// Announces every change through `changed` (its own state, the registry, the catalog, the trusted
/// list, the pending decisions); the view refreshes once per turn of the event loop. Main thread only.
class ApplicationsPageModel {
public:
    enum class Content { empty, preparing, list };

    struct Tile {
        ApplicationsListViewModel::ListFilter filter;
        std::int64_t count;
        std::string caption;
        std::optional<SemanticStatus> status;
        bool isSelected;
        friend bool operator==(const Tile&, const Tile&) = default;
    };

    struct MenuAction {
        enum class Kind { trust, untrust, relocate };
        Kind kind;
        LocalizedText title;
        std::string systemImage;
        friend bool operator==(const MenuAction&, const MenuAction&) = default;
    };

    ApplicationsPageModel(ApplicationsServices services, AlertPresenter& alerts, FileChooser& chooser);
    ApplicationsPageModel(const ApplicationsPageModel&) = delete;
    ApplicationsPageModel& operator=(const ApplicationsPageModel&) = delete;
    ~ApplicationsPageModel();

    ApplicationsListViewModel& list() { return list_; }
    const ApplicationsListViewModel& list() const { return list_; }
    const ApplicationsServices& services() const { return services_; }

    /// Each time the page appears: missing paths, the platform classification and the hide setting.
    Task<void> appear();

    Content content() const;
    /// The rows and tiles of the current state, computed in one pass.
    struct Refresh {
        std::vector<ApplicationRowPresentation> rows;
        std::vector<Tile> tiles;
        bool showsEndpointNotice = false;
    };
    Refresh refresh();

    // ---- row actions --------------------------------------------------------------------------------

    std::vector<MenuAction> menu(const AppRecord& record) const;
    void perform(MenuAction::Kind kind, const AppRecord& record);
    /// Pressing trust: a locked application is refused, any other asks for confirmation.
    void requestTrust(const AppRecord& record);
    void untrust(const AppRecord& record);
    /// Opens the file chooser; the chosen place relocates at once, after confirmation, or not at all.
    void relocate(const AppRecord& record);

    const std::optional<AppRecord>& pendingTrust() const { return pendingTrust_; }
    const std::optional<std::string>& trustRefusedName() const { return trustRefusedName_; }
    const std::optional<std::pair<AppRecord, std::string>>& mismatchedRelocation() const { return mismatchedRelocation_; }

    // ---- add flow -----------------------------------------------------------------------------------

    bool isAddSheetPresented() const { return isAddSheetPresented_; }
    void openAddSheet();
    /// The add sheet has gone (after a pick or a cancel).
    void addSheetDismissed();
    /// The add sheet's pick: registers and then opens the setup sheet or the already-added alert.
    void pick(std::string path);
    const std::optional<AppRecord>& pendingSetup() const { return pendingSetup_; }
    void setupDismissed();
    /// For the add sheet: paths and identifiers of everything already registered.
    std::set<std::string> registeredPaths() const;
    std::set<std::string> registeredBundleIdentifiers() const;

    /// Opens an application's page.
    std::function<void(const AppRecord&)> onOpen;

    Signal<> changed;

    /// Tasks started by the actions (for tests that wait for them).
    Task<void> runPick(std::string path);
    Task<void> runTrust(AppRecord record);
    Task<void> runUntrust(AppIdentity identity);
    Task<void> runRelocation(AppRecord record, std::string path);

private:
    void announce() { changed.emit(); }
    void chosenForRelocation(const AppRecord& record, std::optional<std::string> path);
    void presentTrustConfirmation(const AppRecord& record);
    void presentFailure(LocalizedText title);

    ApplicationsServices services_;
    AlertPresenter& alerts_;
    FileChooser& chooser_;
    ApplicationsListViewModel list_;

    std::optional<AppRecord> pendingTrust_;
    std::optional<std::string> trustRefusedName_;
    std::optional<std::pair<AppRecord, std::string>> mismatchedRelocation_;
    bool isAddSheetPresented_ = false;
    bool isAddSheetSettled_ = true;
    std::optional<AppRecord> pendingSetup_;
    std::optional<AppRecord> stagedSetup_;

    std::vector<Subscription> subscriptions_;
    TaskScope scope_;
};

}  // namespace harrowmet
